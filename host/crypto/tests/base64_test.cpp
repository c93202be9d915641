#include "crypto/base64.hpp"
#include "crypto/random.hpp"

#include <gtest/gtest.h>

namespace tolvane::crypto {
namespace {

Bytes bytes_of(std::string_view text) {
    auto view = as_bytes(text);
    return {view.begin(), view.end()};
}

TEST(Base64, Rfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
    }
}

TEST(Base64, UsesTheStandardAlphabet) {
    const Bytes high{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(high), "+/+/");
    EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, RefusesEverythingButCanonicalPaddedText) {
    const std::vector<std::string> refused{
        "Zg",          // padding missing
        "Zg=",         // padding short
        "Zm9",         // length not a multiple of four
        "Zh==",        // unused bits of a one-byte tail not zero
        "Zm9=",        // unused bits of a two-byte tail not zero
        "Zm9vYmF=",    // the same after a full group
        "Zg==Zg==",    // padding in the middle
        "Z===",        // three padding characters
        "====",        // padding only
        "Zm9v\n",      // line break
        " Zm9v",       // white space
        "Zm-v",        // URL-safe alphabet
        "Zm_v",        // URL-safe alphabet
        "Zm9v=",       // stray padding
        "Zm9\xc3\x84", // non-ASCII
        std::string("Zm\0v", 4),
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(base64_decode(text).has_value()) << "accepted: " << text;
    }
}

TEST(Base64, RoundTripsRandomData) {
    for (std::size_t size = 0; size < 70; ++size) {
        Bytes data(size);
        ASSERT_TRUE(os_random_bytes(data));
        const std::string text = base64_encode(data);
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text), data);
    }
}

} // namespace
} // namespace tolvane::crypto
