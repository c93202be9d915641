/*
 * Pins the text rules behind stored credentials: which keys are accepted, how a manifest line is
 * parsed and written, how a long value is cut into chunks, and what a fresh value id looks like.
 * The tests call free functions on in-memory strings and share no state, so they can run in any
 * order. Most are tables whose accepted and refused entries sit on either side of a limit. The
 * chunk tests add a second, independent count of UTF-16 units, and the id test feeds a generated
 * id back through the manifest parser.
 */
#include "store/credential_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tolvane::store {
namespace {

TEST(CredentialKey, Rules) {
    // 128 bytes is the longest accepted key; the same string plus one more "k" appears below as a
    // refused case.
    const std::string longest(128, 'k');
    // The explicit length 7 keeps the embedded NUL in the last key. Built from the literal alone,
    // the string would end at "nul" and the case would test nothing.
    const std::vector<std::pair<std::string, bool>> cases{
        {"auth_session", true}, {"desktop.config-v1_A9", true},
        {longest, true},        {"", false},
        {longest + "k", false}, {"has space", false},
        {"has/slash", false},   {"caf\xc3\xa9", false}, // non-ASCII letter
        {"colon:key", false},   {std::string("nul\0key", 7), false},
    };
    for (const auto& [key, valid] : cases) {
        EXPECT_EQ(valid_credential_key(key), valid) << "key of " << key.size() << " bytes: " << key;
    }
}

TEST(Manifest, ParsesWhatTheStoreWritesAndTheLenientReadForms) {
    // Reading is wider than writing: a plus sign or leading zeros in the count are accepted, so
    // "+7" and "007" both give 7, and the id keeps its letter case.
    const std::vector<std::pair<std::string, Manifest>> cases{
        {"tolvane-credential-v1:17f3a2b:3", {"17f3a2b", 3}},
        {"tolvane-credential-v1:ABCdef0:20", {"ABCdef0", 20}},
        {"tolvane-credential-v1:0:1", {"0", 1}},
        {"tolvane-credential-v1:a:+7", {"a", 7}},
        {"tolvane-credential-v1:a:007", {"a", 7}},
    };
    for (const auto& [text, manifest] : cases) {
        EXPECT_EQ(parse_manifest(text), manifest) << text;
    }
    EXPECT_EQ(format_manifest({"1a2b", 17}), "tolvane-credential-v1:1a2b:17");
}

TEST(Manifest, RefusesMalformedText) {
    // Together with the accepted counts 1 and 20 above, the refused 0 and 21 fix both ends of the
    // range.
    const std::vector<std::string> refused{
        "tolvane-credential-v1:abc:3:extra",                 // a fourth field
        "tolvane-credential-v1:abc:0",                       // count below 1
        "tolvane-credential-v1:abc:21",                      // count above 20
        "tolvane-credential-v1:xyz:3",                       // id not hexadecimal
        "tolvane-credential-v1:ab g:3",                      // id with a space
        "tolvane-credential-v1::3",                          // empty id
        "tolvane-credential-v1:abc:",                        // empty count
        "tolvane-credential-v1:abc:+",                       // sign only
        "tolvane-credential-v1:abc:-1",                      // negative
        "tolvane-credential-v1:abc:++1",                     // two signs
        "tolvane-credential-v1:abc: 3",                      // white space
        "tolvane-credential-v1:abc:3 ",                      // white space
        "tolvane-credential-v1:abc:0x3",                     // not decimal
        "tolvane-credential-v1:abc:99999999999999999999999", // overflow
        "tolvane-credential-v1:abc",                         // two fields
        "tolvane-credential-v1",                             // one field
        "tolvane-credential-v2:abc:3",                       // other format
        "tolvane-credential-v1x:abc:3",                      // longer first field
        "plain value",
        "",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parse_manifest(text).has_value()) << text;
    }
}

// Returns sizes in bytes although the limit counts UTF-16 units, so an expected size may exceed
// 1000.
std::vector<std::size_t> chunk_sizes(std::string_view text) {
    std::vector<std::size_t> sizes;
    for (auto chunk : split_chunks(text)) {
        sizes.push_back(chunk.size());
    }
    return sizes;
}

TEST(Chunking, CountsUtf16CodeUnits) {
    const std::string emoji = "\xf0\x9f\x98\x80"; // U+1F600: two UTF-16 code units, four bytes
    const std::string e_acute = "\xc3\xa9";       // U+00E9: one code unit, two bytes
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> sizes; // bytes per chunk
    };
    std::string e_acutes;
    for (int i = 0; i < 1001; ++i) {
        e_acutes += e_acute;
    }
    // Empty text gives one empty chunk, not none. 999 letters plus an emoji make 1001 units, so
    // the emoji moves whole to the next chunk and leaves 999 behind; 998 plus an emoji make
    // exactly 1000 units and stay together as 1002 bytes.
    const std::vector<Case> cases{
        {"empty", "", {0}},
        {"1000 ASCII", std::string(1000, 'a'), {1000}},
        {"1001 ASCII", std::string(1001, 'a'), {1000, 1}},
        {"999 ASCII and an emoji", std::string(999, 'a') + emoji, {999, 4}},
        {"998 ASCII and an emoji", std::string(998, 'a') + emoji, {1002}},
        {"1001 two-byte letters", e_acutes, {2000, 2}},
        {"16384 ASCII",
         std::string(16384, 'a'),
         {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
          384}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_sizes(c.text), c.sizes) << c.name;
    }
}

TEST(Chunking, ConcatenationGivesBackTheTextAndNoLimitIsPassed) {
    std::string text;
    const std::string pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // The i / 3 term shifts the order of the pieces, so characters of one to four bytes meet chunk
    // borders in varied positions. The last piece may carry the text up to 3 bytes past 16000.
    for (std::size_t i = 0; text.size() < 16000; ++i) {
        text += pieces[(i * 7 + i / 3) % 4];
    }
    std::string joined;
    const auto chunks = split_chunks(text);
    EXPECT_LE(chunks.size(), 17U);
    for (auto chunk : chunks) {
        std::size_t units = 0;
        for (unsigned char c : chunk) {
            // Continuation bytes add nothing, a four-byte lead adds 2 for its surrogate pair, and
            // other bytes add 1. The euro sign e2 82 ac therefore counts 1 + 0 + 0 = 1.
            units += (c & 0xC0U) == 0x80U ? 0 : (c >= 0xF0U ? 2 : 1);
        }
        EXPECT_LE(units, max_chunk_units);
        joined += chunk;
    }
    EXPECT_TRUE(joined == text);
}

TEST(ValueId, IsLowerCaseHexEndingInTheProcessId) {
    const std::string id = make_value_id();
    EXPECT_TRUE(parse_manifest(format_manifest({id, 1})).has_value());
    // The parser also takes upper-case digits, so the round trip above would not notice them.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(id.ends_with(fmt::format("{:x}", ::getpid()))) << id;
    // A process id prints as at most eight hex digits, so 17 or more leave at least nine for the
    // rest of the id.
    EXPECT_GT(id.size(), 16U) << id;
}

} // namespace
} // namespace tolvane::store
