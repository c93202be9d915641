// The verifier's primitives: strict Base64, SHA-256, and Ed25519 against the Wycheproof vectors.
#include "crypto.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace crypto = tolvane::verify::crypto;

namespace {

crypto::Bytes from_hex(const std::string& hex) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, AcceptsOnlyCanonicalText) {
    EXPECT_EQ(crypto::base64_decode("").value(), crypto::Bytes{});
    EXPECT_EQ(crypto::base64_decode("Zm9v").value(), (crypto::Bytes{'f', 'o', 'o'}));
    EXPECT_EQ(crypto::base64_decode("Zm8=").value(), (crypto::Bytes{'f', 'o'}));
    EXPECT_EQ(crypto::base64_decode("Zg==").value(), (crypto::Bytes{'f'}));
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
        EXPECT_FALSE(crypto::base64_decode(bad).has_value()) << bad;
    }
}

TEST(Ed25519, WycheproofVectors) {
    const std::string path = std::string(TOLVANE_CORPORA_DIR) + "/ed25519_test.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << "no Wycheproof corpus at " << path; // shipped in testdata/: never skip
    const auto corpus = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& group : corpus.at("testGroups")) {
        const auto key = from_hex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& test : group.at("tests")) {
            const auto message = from_hex(test.at("msg").get<std::string>());
            const auto signature = from_hex(test.at("sig").get<std::string>());
            const bool expected = test.at("result") == "valid";
            EXPECT_EQ(crypto::ed25519_verify(key, message, signature), expected)
                << "tcId " << test.at("tcId") << " " << test.at("comment");
            ++checked;
        }
    }
    EXPECT_EQ(checked, corpus.at("numberOfTests").get<int>());
}
