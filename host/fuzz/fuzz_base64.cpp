// Properties of the Base64 decoder: it never crashes, it accepts a text only if that text is
// exactly what the encoder makes of the decoded bytes (canonical, padded), and decoding an
// encoding gives back the original bytes.
#include "crypto/base64.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::crypto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = base64_decode(text)) {
        if (base64_encode(*decoded) != text) {
            __builtin_trap(); // accepted a non-canonical text
        }
    }
    const ByteView bytes(data, size);
    const auto round_trip = base64_decode(base64_encode(bytes));
    if (!round_trip || !std::equal(round_trip->begin(), round_trip->end(), bytes.begin(), bytes.end())) {
        __builtin_trap();
    }
    return 0;
}
