/*
 * Checks how a device name is picked and cleaned, which texts may be signed, and how the device
 * key is created, kept in memory and refused. The name and payload tests are tables run straight
 * through free functions. The key tests mostly share a fixture that joins an in-memory credential
 * store, a fixed seed and a counter of random draws, so stored entries, recorded store calls and
 * the counter show what a call really did. The last test hands a signature to an external program.
 */
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "device/device_key.hpp"
#include "store/memory_backend.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace tolvane::device {
namespace {

using store::BackendError;
using store::MemoryBackend;
using store::Operation;

// RFC 8032 section 7.1, TEST 1: a seed whose public key is known.
constexpr std::array<std::uint8_t, 32> known_seed{
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60,
};
// Padded Base64 of the 32-byte public key that belongs to known_seed. IdentityObjectShape compares
// against it literally, so the two constants must change together.
constexpr std::string_view known_public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The same digits as upper_hash, differing only in letter case. Both are valid payloads yet
// different messages, which the signature tests depend on.
const std::string lower_hash = "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";
const std::string upper_hash = "3A7BD3E2360A3D29EEA436FCFB7E44C735D117C42D1C1835420B6B9942DD4F1B";

// Folds success into "ok", so one EXPECT_EQ covers both outcomes and prints the error code when a
// call fails unexpectedly.
std::string error_of(const Result<Json>& result) {
    return result ? "ok" : result.error();
}

// Member order matters: key holds a reference to backend, and its random source writes
// random_calls through `this`. Both are therefore declared before key, which makes them outlive
// it.
struct DeviceTest : ::testing::Test {
    MemoryBackend backend;
    int random_calls = 0;
    DeviceKey key{backend, [] { return std::string("test-box"); },
                  [this](std::span<std::uint8_t> out) {
                      ++random_calls;
                      // Writes 32 bytes without looking at the size of `out`, so the caller must
                      // ask for at least that many.
                      std::copy(known_seed.begin(), known_seed.end(), out.begin());
                      return true;
                  }};
};

TEST(DeviceName, OneSourceTrimmedAndCut) {
    const std::string long_ascii(150, 'n');
    std::string long_emoji;
    for (int i = 0; i < 150; ++i) {
        // One emoji is a single scalar value but four bytes of UTF-8: 150 of them take 600 bytes,
        // and the cut to 100 leaves 400. A cut counted in bytes would pass the ASCII case and fail
        // this one.
        long_emoji += "\xf0\x9f\x92\xbb";
    }
    struct Case {
        const char* name;
        const char* value;
        std::optional<std::string> expected;
    };
    // The cases hold plain pointers into long_ascii and long_emoji, so those strings must stay
    // alive and unchanged while the table is used. The white space literal is split before "box"
    // because `b` is a hexadecimal digit and would otherwise be read as part of the escape in
    // front of it.
    const std::vector<Case> cases{
        {"unset", nullptr, std::nullopt},
        {"empty", "", std::nullopt},
        {"spaces only", "    ", std::nullopt},
        {"surrounded by spaces", "  studio-mac  ", "studio-mac"},
        {"inner space kept", " my  box\t", "my  box"},
        {"Unicode white space",
         "\xc2\xa0\xe3\x80\x80"
         "box\xe2\x80\xa8\n",
         "box"},
        {"150 characters", long_ascii.c_str(), std::string(100, 'n')},
        {"150 emoji", long_emoji.c_str(), long_emoji.substr(0, 400)},
        {"not UTF-8", "box\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_device_name(c.value), c.expected) << c.name;
    }
}

TEST(DeviceName, FirstSourceThatGivesANameElseLinuxPc) {
    struct Case {
        const char* name;
        NameSources sources;
        std::string expected;
    };
    // The fields are COMPUTERNAME, pretty name and kernel name, in that order. A source that is
    // set but unusable must count like one that is missing, so blank and non-UTF-8 values appear
    // at different positions with a good value behind them.
    const std::vector<Case> cases{
        {"COMPUTERNAME first", {" box ", "Anna's laptop", "anna-tp"}, "box"},
        {"pretty name without COMPUTERNAME", {nullptr, " Anna's laptop\t", "anna-tp"}, "Anna's laptop"},
        {"blank COMPUTERNAME falls through", {"   ", std::nullopt, "anna-tp"}, "anna-tp"},
        {"COMPUTERNAME not UTF-8 falls through", {"box\xff", "Studio", "anna-tp"}, "Studio"},
        {"blank pretty name falls through", {nullptr, "  ", "anna-tp"}, "anna-tp"},
        {"long host name cut", {nullptr, std::nullopt, std::string(120, 'h')}, std::string(100, 'h')},
        {"nothing usable", {nullptr, "", "\xff"}, "Linux PC"},
        {"no sources", {}, "Linux PC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_name(c.sources), c.expected) << c.name;
    }
}

TEST(DeviceName, PrettyHostnameOfMachineInfo) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Inside double quotes a backslash is dropped only before a character it can escape: `\"` and
    // `\\` shrink to one character, while `\n` stays as two. Quoted pieces that touch are joined,
    // the last assignment wins, and an unclosed quote gives nothing rather than a partial name.
    const std::vector<Case> cases{
        {"PRETTY_HOSTNAME=\"Anna's laptop\"\nCHASSIS=laptop\n", "Anna's laptop"},
        {"# comment\nCHASSIS=laptop\nPRETTY_HOSTNAME='Sala \"B\"'\n", "Sala \"B\""},
        {"PRETTY_HOSTNAME=studio\r\n", "studio"},
        {"PRETTY_HOSTNAME=a\\ b", "a b"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ \\n\"", "say \"hi\" \\ \\n"},
        {"PRETTY_HOSTNAME=\"caf\xc3\xa9 \"'&'", "caf\xc3\xa9 &"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"PRETTY_HOSTNAME=\"unclosed\n", std::nullopt},
        {"  PRETTY_HOSTNAME=indented", "indented"},
        {"XPRETTY_HOSTNAME=other\nHOSTNAME=x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pretty_hostname_of(c.text), c.expected) << c.text;
    }
}

TEST(DeviceName, ThisMachineNeverClaimsAnotherPlatform) {
    // Reads the real machine, so the exact name can't be predicted; only properties that hold on
    // any host are checked.
    const std::string name = system_device_name();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "Windows PC");
}

TEST(SigningPayload, Rules) {
    // The "g" and the two-byte character cases are 64 bytes long, 63 + 1 and 62 + 2, so they pass
    // a length check and can only be refused by looking at the digits.
    const std::vector<std::pair<std::string, bool>> cases{
        {lower_hash, true},
        {upper_hash, true},
        {lower_hash.substr(0, 63), false},
        {lower_hash + "0", false},
        {lower_hash.substr(0, 63) + "g", false},
        {"", false},
        {std::string(62, 'a') + "\xc3\xa9", false},
    };
    for (const auto& [hash, valid] : cases) {
        EXPECT_EQ(valid_signing_payload(hash), valid) << hash;
    }
}

TEST_F(DeviceTest, FirstUseCreatesTheSeedAndLaterCallsReuseIt) {
    auto first = key.identity();
    ASSERT_TRUE(first.has_value()) << first.error();
    // The store starts empty, so the first call has to draw a seed, and exactly one.
    EXPECT_EQ(random_calls, 1);
    const std::string& stored = backend.entries().at(std::string(seed_account));
    // 32 bytes make 11 groups of three, the last one padded, and each group becomes 4 characters:
    // 11 * 4 = 44.
    EXPECT_EQ(stored.size(), 44U);
    EXPECT_TRUE(crypto::base64_decode(stored) == crypto::Bytes(known_seed.begin(), known_seed.end()));

    auto second = key.identity();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // Equal replies alone would not show reuse, because the fixture's random source returns the
    // same seed each time; the unchanged counter does.
    EXPECT_EQ(random_calls, 1);
    EXPECT_EQ(backend.entries().size(), 1U);
}

TEST_F(DeviceTest, TheKeyIsReadOnceAndKeptForTheProcess) {
    // Puts the seed in place before recording starts, so the calls counted below come from the key
    // alone.
    backend.put(std::string(seed_account), crypto::base64_encode(known_seed));
    backend.record_calls(true);
    auto identity = key.identity();
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(backend.calls().size(), 2U); // open and read, once
    // Forgets the open and read of the first call, so that the list checked after the loop shows
    // only what signing caused.
    backend.clear_calls();
    // Later calls sign with the key in memory, even once the store stops answering.
    backend.set_failure_rule(
        [](Operation, std::string_view) { return std::optional(BackendError::unavailable); });
    for (int i = 0; i < 3; ++i) {
        auto signed_reply = key.sign(lower_hash);
        ASSERT_TRUE(signed_reply.has_value()) << signed_reply.error();
        EXPECT_EQ((*signed_reply)["publicKey"], (*identity)["publicKey"]);
    }
    EXPECT_TRUE(backend.calls().empty());
    // A failed first read is not kept: the next call tries the store again.
    MemoryBackend fresh;
    fresh.put(std::string(seed_account), crypto::base64_encode(known_seed));
    fresh.set_failure_rule([](Operation op, std::string_view) {
        return op == Operation::read ? std::optional(BackendError::failed) : std::nullopt;
    });
    // No random source is passed: the entry already exists, so the default one has nothing to
    // supply here.
    DeviceKey later(fresh, [] { return std::string("box"); });
    EXPECT_EQ(error_of(later.identity()), "device_key_read_failed");
    fresh.clear_failure_rule();
    EXPECT_TRUE(later.identity().has_value());
}

TEST_F(DeviceTest, IdentityObjectShape) {
    auto identity = key.identity();
    ASSERT_TRUE(identity.has_value());
    const auto public_key = crypto::base64_decode(std::string(known_public_key));
    // The key id is built from the raw 32 key bytes, not from their Base64 text: SHA-256, then the
    // first 16 bytes in hexadecimal, which gives 32 digits.
    const auto digest = crypto::sha256(*public_key);
    const Json expected = Json::parse(fmt::format(
        R"({{"keyId":"{}","name":"test-box","platform":"linux","publicKey":"{}","trustLevel":"credential_manager"}})",
        crypto::to_hex(std::span(digest).first(16)), known_public_key));
    EXPECT_EQ(identity->dump(), expected.dump()); // same members in the same order
    EXPECT_EQ((*identity)["keyId"].get<std::string>().size(), 32U);
}

TEST_F(DeviceTest, SignatureCoversTheHashTextAndSitsBeforeTrustLevel) {
    auto lower = key.sign(lower_hash);
    ASSERT_TRUE(lower.has_value()) << lower.error();
    std::vector<std::string> members;
    for (const auto& [name, value] : lower->items()) {
        members.push_back(name);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"keyId", "name", "platform", "publicKey", "signature",
                                                 "trustLevel"}));

    const auto signature = crypto::base64_decode((*lower)["signature"].get<std::string>());
    ASSERT_TRUE(signature.has_value());
    // An Ed25519 signature has 64 bytes, hence 22 groups of 4 Base64 characters with padding: 88.
    EXPECT_EQ((*lower)["signature"].get<std::string>().size(), 88U);
    const auto public_key = crypto::base64_decode((*lower)["publicKey"].get<std::string>());
    // Verifies against the 64 characters of the hash as text. Signing the 32 bytes they stand for
    // would fail here.
    EXPECT_TRUE(crypto::ed25519_verify(*public_key, crypto::as_bytes(lower_hash), *signature));

    EXPECT_EQ(*key.sign(lower_hash), *lower); // deterministic
    auto upper = key.sign(upper_hash);
    ASSERT_TRUE(upper.has_value());
    // Upper-case digits name the same hash value but are other bytes, so the signature must differ
    // while the key id stays. Normalizing the case before signing would break this.
    EXPECT_NE((*upper)["signature"], (*lower)["signature"]);
    EXPECT_EQ((*upper)["keyId"], (*lower)["keyId"]);
}

TEST_F(DeviceTest, InvalidHashIsRefusedBeforeTheStoreIsTouched) {
    // The store is empty too, so a call that got past the check would show up both as store calls
    // and as a random draw.
    backend.record_calls(true);
    for (const std::string& hash :
         {lower_hash.substr(0, 63), lower_hash + "a", lower_hash.substr(0, 63) + "g"}) {
        EXPECT_EQ(error_of(key.sign(hash)), "invalid_signing_payload");
    }
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_EQ(random_calls, 0);
}

TEST_F(DeviceTest, CorruptSeedIsReportedAndNeverReplaced) {
    const std::string good = crypto::base64_encode(known_seed);
    std::string noncanonical = good;
    // The last data character carries two unused bits; setting one keeps the bytes it decodes
    // to under a lax decoder but makes the text non-canonical.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 32 bytes are 256 bits, while 43 data characters carry 258, which leaves two spare bits in
    // the character at index 42. For this seed that character is `A`, value 0; `| 1U` turns it
    // into value 1, `B`.
    noncanonical[42] = alphabet[alphabet.find(good[42]) | 1U];
    // 31 bytes also encode to 44 characters, with two padding signs instead of one, so the length
    // of the text can't stand in for the length of the decoded seed.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"abc", "abc"},
        {"empty", ""},
        {"31 bytes", crypto::base64_encode(std::span(known_seed).first(31))},
        {"33 bytes", good.substr(0, 43) + "AA=="},
        {"padding removed", good.substr(0, 43)},
        {"non-canonical trailing bits", noncanonical},
        {"line break", good.substr(0, 20) + "\n" + good.substr(20)},
        {"not UTF-8", "\xff\xfe"},
    };
    for (const auto& [name, stored] : cases) {
        SCOPED_TRACE(name);
        // Overwrites the entry for the next case while the same key object goes on. This works
        // only because a failed load leaves no key in memory; a cached one would hide the later
        // cases.
        backend.put(std::string(seed_account), stored);
        EXPECT_EQ(error_of(key.identity()), "device_key_corrupt");
        EXPECT_EQ(error_of(key.sign(lower_hash)), "device_key_corrupt");
        // Comparing inside EXPECT_TRUE keeps the stored text out of the failure message, which
        // EXPECT_EQ would print.
        EXPECT_TRUE(backend.entries().at(std::string(seed_account)) == stored) << "stored seed was changed";
    }
    EXPECT_EQ(random_calls, 0);
}

TEST_F(DeviceTest, StoreFailures) {
    struct Case {
        const char* name;
        Operation operation;
        BackendError error;
        bool seed_present;
        const char* result;
    };
    // The two write cases start without a seed, since a write is reached only when a new one must
    // be saved. Which operation failed picks the code: an unavailable store gives
    // credential_store_unavailable on open, but the read or write code later on.
    const std::vector<Case> cases{
        {"entry cannot be opened", Operation::open, BackendError::unavailable, true,
         "credential_store_unavailable"},
        {"read refused", Operation::read, BackendError::failed, true, "device_key_read_failed"},
        {"store stops answering on read", Operation::read, BackendError::unavailable, true,
         "device_key_read_failed"},
        {"new seed cannot be written", Operation::write, BackendError::failed, false,
         "device_key_write_failed"},
        {"store stops answering on write", Operation::write, BackendError::unavailable, false,
         "device_key_write_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBackend fresh;
        if (c.seed_present) {
            fresh.put(std::string(seed_account), crypto::base64_encode(known_seed));
        }
        // Fails just the operation under test and lets the others through, so the call gets
        // exactly as far as that step.
        fresh.set_failure_rule([&](Operation op, std::string_view) -> std::optional<BackendError> {
            return op == c.operation ? std::optional(c.error) : std::nullopt;
        });
        DeviceKey failing(fresh, [] { return std::string("box"); });
        EXPECT_EQ(error_of(failing.identity()), c.result);
        // A second call must meet the same error. After a refused write this also shows that the
        // unsaved new seed was not kept for signing.
        EXPECT_EQ(error_of(failing.sign(lower_hash)), c.result);
        EXPECT_EQ(fresh.entries().size(), c.seed_present ? 1U : 0U);
    }
}

// Checks a host signature with the openssl command-line tool, a verifier that shares no code
// with the host's signing path beyond the library underneath.
TEST(DeviceSignature, VerifiesWithTheOpensslTool) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "openssl command-line tool not installed";
    }
    MemoryBackend backend;
    // Without a random source the key comes from the kernel's, so each run checks a new key pair
    // instead of the published one.
    DeviceKey key(backend, [] { return std::string("box"); });
    auto signed_reply = key.sign(lower_hash);
    ASSERT_TRUE(signed_reply.has_value()) << signed_reply.error();

    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tolvane-sig-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, std::string_view bytes) {
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // file is complete before openssl opens it.
        std::ofstream(dir / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    // SubjectPublicKeyInfo for Ed25519: a fixed 12-byte DER prefix, then the raw key.
    const auto raw_key = *crypto::base64_decode((*signed_reply)["publicKey"].get<std::string>());
    crypto::Bytes spki{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    spki.insert(spki.end(), raw_key.begin(), raw_key.end());
    // 12 + 32 = 44 bytes encode to 60 characters, which fit on one PEM line of at most 64, so the
    // body needs no wrapping.
    write("key.pem", fmt::format("-----BEGIN PUBLIC KEY-----\n{}\n-----END PUBLIC KEY-----\n",
                                 crypto::base64_encode(spki)));
    const auto signature = *crypto::base64_decode((*signed_reply)["signature"].get<std::string>());
    write("sig.bin", std::string(signature.begin(), signature.end()));
    // Written without a final newline: one extra byte would be a different message and the
    // signature would no longer match.
    write("good.txt", lower_hash);
    write("bad.txt", upper_hash);

    auto verify = [&](const char* message) {
        // `-rawin` tells the tool that the input is the message itself and not a digest made
        // beforehand.
        const std::string command =
            fmt::format("openssl pkeyutl -verify -pubin -inkey '{0}/key.pem' -rawin -in '{0}/{1}' -sigfile "
                        "'{0}/sig.bin' >/dev/null 2>&1",
                        dir.string(), message);
        return std::system(command.c_str()) == 0;
    };
    EXPECT_TRUE(verify("good.txt"));
    // A false result could also come from a broken command line; the success just above, with the
    // same key and signature files, rules that out.
    EXPECT_FALSE(verify("bad.txt"));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tolvane::device
