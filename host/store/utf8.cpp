/*
 * Decodes and validates UTF-8 by hand: decode_utf8 reads one scalar from the front of the text,
 * and valid_utf8 calls it repeatedly, dropping the bytes each scalar took until the text is empty
 * or a decode fails.
 */
#include "store/utf8.hpp"

namespace tolvane::store {

std::optional<DecodedScalar> decode_utf8(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80U) {
        return DecodedScalar{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could start only overlong forms, and F5 upwards only values past U+10FFFF, so
    // these leads are refused along with stray continuation bytes.
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
        value = lead & 0x1FU;
        minimum = 0x80;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        value = lead & 0x0FU;
        minimum = 0x800;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        value = lead & 0x07U;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0U) != 0x80U) {
            return std::nullopt;
        }
        value = (value << 6U) | (byte(i) & 0x3FU);
    }
    // The lead ranges alone are not enough: E0 9F BF decodes to 0x7FF, below the three-byte
    // minimum 0x800, and F4 90 80 80 to 0x110000.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return DecodedScalar{value, length};
}

bool valid_utf8(std::string_view text) noexcept {
    while (!text.empty()) {
        auto scalar = decode_utf8(text);
        if (!scalar) {
            return false;
        }
        text.remove_prefix(scalar->length);
    }
    return true;
}

} // namespace tolvane::store
