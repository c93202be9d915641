#pragma once

#include "bridge/message.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::ipc {

// A request too long to cross the web view's message channel in one piece (a 5 MB message stalls
// the page's frames for 150 ms and more, in the engine's own transport) is sent as its JSON text
// in parts: "bridge:part" messages with {"id", "text"}, in order, then "bridge:end" with {"id"},
// whose reply is the whole request's. The page cuts the text only between code points, so each
// part is valid UTF-8 on its own and the parts join into the text the page wrote.
class RequestParts {
public:
    // At most this many transfers at once, and this many bytes in all: a page that never ends
    // its transfers cannot make the host hold more.
    static constexpr std::size_t max_transfers = 16;
    static constexpr std::size_t max_bytes = 256U * 1024U * 1024U;

    static bool is_part(std::string_view op) noexcept { return op == "bridge:part" || op == "bridge:end"; }

    // Takes a "bridge:part" or "bridge:end" message: the whole request once its last part is in,
    // else nothing (a part taken in; it answers null).
    Result<std::optional<Request>> join(const Request& message);
    // The joined text of the transfer a "bridge:end" message ends, unparsed (see leading_op).
    Result<std::string> end(const Request& message);

    Result<void> add(std::string_view id, std::string_view text);
    // The joined text of a transfer, which is then forgotten.
    Result<std::string> take(std::string_view id);
    // Forgets every transfer (the page went away).
    void clear() noexcept;

private:
    std::map<std::string, std::string, std::less<>> pending_;
    std::size_t bytes_ = 0;
};

} // namespace tolvane::ipc
