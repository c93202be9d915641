#pragma once

#include <string_view>

namespace tolvane {

// Whether JSON text nests arrays and objects no deeper than `limit`. The JSON library reads and
// copies documents recursively, so text from outside is measured before it is parsed: one deep
// document must not exhaust the stack. Brackets inside strings do not count.
inline bool json_nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace tolvane
