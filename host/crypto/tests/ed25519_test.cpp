/*
 * Checks key derivation, signing and strict verification against published vectors, altered inputs
 * and a JSON corpus, and checks what openssl_error leaves in the thread's error queue. Hex text
 * becomes bytes through from_hex just before use. The built-in table drives the first test in
 * full, while the tampering tests pick entries from it by index, so reordering it changes what
 * they exercise.
 */
#include "crypto/ed25519.hpp"
#include "crypto/errors.hpp"
#include "crypto/hash.hpp"
#include "crypto/tests/hex.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace tolvane::crypto {
namespace {

using testing::from_hex;

// Every field after the name is hex text without separators, so an empty message is simply an
// empty string.
struct Vector {
    const char* name;
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1.
const std::vector<Vector> rfc8032_vectors{
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
     "3dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : rfc8032_vectors) {
        SCOPED_TRACE(v.name);
        const Bytes secret = from_hex(v.secret);
        // from_seed takes a span of fixed extent 32, which a vector does not convert to by itself,
        // so the pointer and length are spelled out. The secret must therefore decode to 32 bytes,
        // which is 64 hex digits.
        auto pair = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(secret.data(), 32));
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(to_hex(pair->public_key()), v.public_key);
        const Bytes message = from_hex(v.message);
        const auto signature = pair->sign(message);
        EXPECT_EQ(to_hex(signature), v.signature);
        // Uses the table's key and signature rather than the ones just computed, so verification
        // is checked independently of signing.
        EXPECT_TRUE(ed25519_verify(from_hex(v.public_key), message, from_hex(v.signature)));
    }
}

TEST(Ed25519, VerifyRejectsTamperingAndWrongSizes) {
    // This entry has a two-byte message, so there is a first byte to flip; entry 0 has an empty
    // message.
    const auto& v = rfc8032_vectors[2];
    const Bytes key = from_hex(v.public_key);
    const Bytes message = from_hex(v.message);
    const Bytes signature = from_hex(v.signature);
    Bytes flipped_message = message;
    flipped_message[0] ^= 1U;
    Bytes flipped_signature = signature;
    // Byte 10 lies in the first half of the signature, so S in bytes 32 to 63 stays canonical and
    // the refusal has to come from OpenSSL's check, not from the range test before it.
    flipped_signature[10] ^= 1U;
    EXPECT_FALSE(ed25519_verify(key, flipped_message, signature));
    EXPECT_FALSE(ed25519_verify(key, message, flipped_signature));
    // One byte short in each case: the key is refused by from_public_key and the signature by the
    // size test in verify, both before OpenSSL sees them.
    EXPECT_FALSE(ed25519_verify(ByteView(key).first(31), message, signature));
    EXPECT_FALSE(ed25519_verify(key, message, ByteView(signature).first(63)));
}

TEST(Ed25519, RejectsSignaturesWithNonCanonicalS) {
    // S + L verifies under a lax check (it reduces to S); a strict verifier refuses it.
    const auto& v = rfc8032_vectors[0];
    Bytes signature = from_hex(v.signature);
    const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Adds the group order to S byte by byte, lowest byte first, as both are little-endian. The
    // first step is 0x5f + 0xed = 0x14c, which stores 0x4c and carries 1 into the next byte.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8U;
    }
    // The top bytes are 0x0b and 0x10, so the sum still fits in 32 bytes. A carry out would mean
    // the stored value was no longer S + L.
    ASSERT_EQ(carry, 0U);
    // The empty view is this vector's own message and R is untouched, so the enlarged S is the
    // only reason to refuse.
    EXPECT_FALSE(ed25519_verify(from_hex(v.public_key), {}, signature));
}

TEST(OpensslErrors, CarryOpensslsReasonAndEmptyTheQueue) {
    // A public key of the wrong length: OpenSSL refuses it and records why.
    const std::array<std::uint8_t, 31> short_key{};
    EXPECT_EQ(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, short_key.data(), short_key.size()),
              nullptr);
    // Peeking leaves the entry in the queue, so openssl_error below reports the same code this
    // test formats for comparison.
    const unsigned long code = ERR_peek_error();
    ASSERT_NE(code, 0UL);
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    const std::string text = openssl_error("loading the key failed");
    EXPECT_EQ(text, std::string("loading the key failed: ") + reason.data());
    EXPECT_NE(text.find("digital envelope routines"), std::string::npos) << text;
    EXPECT_EQ(ERR_peek_error(), 0UL);
    // The call above emptied the queue, so this one takes the branch for a zero code.
    EXPECT_EQ(openssl_error("again"), "again: no OpenSSL error recorded");
    // A signature that does not verify is an answer, not an error left for the next caller.
    const auto pair = Ed25519KeyPair::from_seed(std::array<std::uint8_t, 32>{});
    ASSERT_TRUE(pair.has_value());
    auto signature = pair->sign(as_bytes("m"));
    // Changing the first half keeps S canonical, so verify gets as far as EVP_DigestVerify, the
    // step that can queue an error.
    signature[0] ^= 1U;
    EXPECT_FALSE(ed25519_verify(pair->public_key(), as_bytes("m"), signature));
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(Ed25519, WycheproofVectors) {
    // The vectors ship with the repository: missing data is a failure, never a skip.
    const std::filesystem::path path = std::filesystem::path(TOLVANE_CORPORA_DIR) / "ed25519_test.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "Wycheproof vectors not found at " << path;
    const auto doc = nlohmann::json::parse(in);
    std::size_t checked = 0;
    for (const auto& group : doc.at("testGroups")) {
        const Bytes key = from_hex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& test : group.at("tests")) {
            // Any result other than "valid" counts as a required refusal, so the strict verifier
            // gets no middle category.
            const bool expected = test.at("result") == "valid";
            const bool got = ed25519_verify(key, from_hex(test.at("msg").get<std::string>()),
                                            from_hex(test.at("sig").get<std::string>()));
            EXPECT_EQ(got, expected) << "tcId " << test.at("tcId") << " " << test.at("comment");
            ++checked;
        }
    }
    // Compares with the total the file itself declares, so an empty or partly walked document
    // cannot pass unnoticed.
    EXPECT_EQ(checked, doc.at("numberOfTests").get<std::size_t>());
}

} // namespace
} // namespace tolvane::crypto
