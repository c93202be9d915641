/*
 * Converts bytes to padded base64 text and back. Both directions work on groups of three bytes and
 * four characters held in one 24-bit number, and both derive from the same alphabet. The decoder
 * is strict: it refuses a wrong length, foreign characters such as line breaks, misplaced padding
 * and leftover bits.
 */
#include "crypto/base64.hpp"

#include <array>

namespace tolvane::crypto {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet, built at compile time. -1 marks characters outside it, which
// includes "=".
constexpr std::array<std::int8_t, 256> decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

// The cast matters where char is signed: a byte above 127 would otherwise give a negative index.
int sextet(char c) {
    return decode_table[static_cast<unsigned char>(c)];
}

} // namespace

std::string base64_encode(ByteView data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The bytes of "Man" give 0x4D616E, which splits into 19, 22, 5 and 46 and so into "TWFu".
        const std::uint32_t n =
            (std::uint32_t{data[i]} << 16U) | (std::uint32_t{data[i + 1]} << 8U) | data[i + 2];
        out.push_back(alphabet[(n >> 18U) & 63U]);
        out.push_back(alphabet[(n >> 12U) & 63U]);
        out.push_back(alphabet[(n >> 6U) & 63U]);
        out.push_back(alphabet[n & 63U]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{data[i]} << 16U;
        out.push_back(alphabet[(n >> 18U) & 63U]);
        out.push_back(alphabet[(n >> 12U) & 63U]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16U) | (std::uint32_t{data[i + 1]} << 8U);
        out.push_back(alphabet[(n >> 18U) & 63U]);
        out.push_back(alphabet[(n >> 12U) & 63U]);
        out.push_back(alphabet[(n >> 6U) & 63U]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The text is not empty and its length is a multiple of 4, so the second-last character
        // exists.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t data_chars = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Padding places add six zero bits, so the shifts below are the same for full and
            // short groups.
            int v = 0;
            if (j < data_chars) {
                v = sextet(text[i + j]);
                if (v < 0) {
                    return std::nullopt; // outside the alphabet, or "=" in the middle
                }
            }
            n = (n << 6U) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16U));
        if (data_chars == 2) {
            // "TQ==" gives 0x4D0000 and decodes to "M". "TR==" gives 0x4D1000 and is refused, so
            // two texts cannot stand for the same byte.
            if ((n & 0xFFFFU) != 0) {
                return std::nullopt; // trailing bits of the last sextet must be zero
            }
            break;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 8U));
        if (data_chars == 3) {
            // The same rule for two bytes: "TWE=" gives 0x4D6100 and passes, "TWF=" gives 0x4D6140
            // and fails.
            if ((n & 0xFFU) != 0) {
                return std::nullopt;
            }
            break;
        }
        out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

} // namespace tolvane::crypto
