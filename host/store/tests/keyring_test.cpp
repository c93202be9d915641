// Runs against a real Secret Service: only ever started through with-keyring.sh, which gives it
// a private session bus and a throwaway unlocked keyring.
#include "crypto/base64.hpp"
#include "crypto/ed25519.hpp"
#include "device/device_key.hpp"
#include "store/credential_store.hpp"
#include "store/secret_service_backend.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace tolvane::store {
namespace {

::testing::AssertionResult holds(const Result<std::optional<std::string>>& got, std::string_view expected) {
    if (!got) {
        return ::testing::AssertionFailure() << "error " << got.error();
    }
    if (!got->has_value()) {
        return ::testing::AssertionFailure() << "no value";
    }
    if (**got != expected) {
        return ::testing::AssertionFailure() << "value of " << (*got)->size() << " bytes differs";
    }
    return ::testing::AssertionSuccess();
}

std::string error_of(const Result<void>& result) {
    return result ? "ok" : result.error();
}

std::string error_of(const Result<Json>& result) {
    return result ? "ok" : result.error();
}

bool absent(const BackendResult<std::string>& entry) {
    return !entry && entry.error() == BackendError::not_found;
}

// Output of a shell command (secret-tool, the independent client of the same store).
std::string run(const std::string& command) {
    struct PipeCloser {
        void operator()(FILE* f) const noexcept { ::pclose(f); }
    };
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
    std::string out;
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
        out += buffer.data();
    }
    return out;
}

struct KeyringTest : ::testing::Test {
    SecretServiceBackend backend;
    CredentialStore store{backend};

    void SetUp() override {
        if (std::getenv("TOLVANE_PRIVATE_KEYRING") == nullptr) {
            GTEST_SKIP() << "not in a throwaway keyring; run through host/store/tests/with-keyring.sh";
        }
    }
};

TEST_F(KeyringTest, LargeValueRoundTripsThroughChunkEntries) {
    std::string value;
    while (value.size() + 4 <= max_value_bytes) {
        value += value.size() % 3 == 0 ? "\xf0\x9f\x94\x91" : "ab\xc3\xa9"; // emoji, ASCII, accents
    }
    value.append(max_value_bytes - value.size(), 'z');
    ASSERT_EQ(value.size(), max_value_bytes);

    ASSERT_EQ(error_of(store.set("large_value", value)), "ok");
    EXPECT_TRUE(holds(store.get("large_value"), value));
    const auto first = parse_manifest(*backend.read("large_value"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->count, split_chunks(value).size());
    EXPECT_GT(first->count, 10U);

    ASSERT_EQ(error_of(store.set("large_value", "short")), "ok");
    EXPECT_TRUE(holds(store.get("large_value"), "short"));
    for (std::size_t i = 0; i < first->count; ++i) {
        EXPECT_TRUE(absent(backend.read(chunk_account("large_value", first->value_id, i))))
            << "old chunk " << i << " still stored";
    }

    const auto second = parse_manifest(*backend.read("large_value"));
    ASSERT_EQ(error_of(store.remove("large_value")), "ok");
    auto gone = store.get("large_value");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(absent(backend.read(chunk_account("large_value", second->value_id, 0))));
    EXPECT_EQ(error_of(store.remove("large_value")), "ok");
}

TEST_F(KeyringTest, EmptyValueAndNulCharacterSurvive) {
    ASSERT_EQ(error_of(store.set("empty_value", "")), "ok");
    EXPECT_TRUE(holds(store.get("empty_value"), ""));
    const std::string with_nul("before\0after", 12);
    ASSERT_EQ(error_of(store.set("nul_value", with_nul)), "ok");
    EXPECT_TRUE(holds(store.get("nul_value"), with_nul));
}

TEST_F(KeyringTest, EntriesAreAddressedByServiceAndAccountAsOtherToolsSeeThem) {
    // What the store writes is visible to secret-tool under the same two attributes...
    ASSERT_EQ(error_of(store.set("shared_key", "v")), "ok");
    const std::string manifest = run("secret-tool lookup service com.tolvane.desktop account shared_key");
    EXPECT_TRUE(manifest.starts_with("tolvane-credential-v1:")) << manifest;

    // ...and a plain entry made by secret-tool reads back unchanged.
    ASSERT_EQ(
        std::system("printf 'plain entry' | secret-tool store --label=plain service com.tolvane.desktop "
                    "account plain_key"),
        0);
    EXPECT_TRUE(holds(store.get("plain_key"), "plain entry"));
    ASSERT_EQ(error_of(store.remove("plain_key")), "ok");
    EXPECT_EQ(run("secret-tool lookup service com.tolvane.desktop account plain_key"), "");
}

TEST_F(KeyringTest, DeviceKeyIsCreatedOnceAndKeptUnlessCorrupt) {
    device::DeviceKey key(backend, [] { return std::string("keyring-box"); });
    auto first = key.identity();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = key.identity();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(backend.read(device::seed_account)->size(), 44U);

    const std::string hash(64, 'c');
    auto signed_reply = key.sign(hash);
    ASSERT_TRUE(signed_reply.has_value());
    EXPECT_TRUE(crypto::ed25519_verify(
        *crypto::base64_decode((*signed_reply)["publicKey"].get<std::string>()), crypto::as_bytes(hash),
        *crypto::base64_decode((*signed_reply)["signature"].get<std::string>())));

    // The key is kept in memory once read: damage to the entry shows in the next process.
    ASSERT_TRUE(backend.write(device::seed_account, "abc").has_value());
    EXPECT_EQ(*key.identity(), *first);
    device::DeviceKey next_process(backend, [] { return std::string("keyring-box"); });
    EXPECT_EQ(error_of(next_process.identity()), "device_key_corrupt");
    EXPECT_EQ(error_of(next_process.sign(hash)), "device_key_corrupt");
    EXPECT_TRUE(*backend.read(device::seed_account) == "abc") << "the corrupt seed entry was overwritten";

    // Removed outside the application: the next call makes a new key.
    ASSERT_EQ(std::system("secret-tool clear service com.tolvane.desktop account device_signing_seed_v1"), 0);
    auto fresh = next_process.identity();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE((*fresh)["keyId"], (*first)["keyId"]);
}

// The keyring daemon is restarted while the host runs: once the old connection has failed,
// the store must reach the new daemon rather than stay unavailable until the host restarts.
TEST_F(KeyringTest, ReachesARestartedKeyringDaemon) {
    ASSERT_EQ(error_of(store.set("restart_key", "kept")), "ok");
    const auto owner_pid = [] {
        const std::string out = run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
                                    "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                                    "string:org.freedesktop.secrets 2>/dev/null");
        const auto space = out.find_last_of(' ');
        return space == std::string::npos ? 0 : std::atoi(out.c_str() + space + 1);
    };
    const auto wait_for_owner = [&](bool wanted) {
        for (int i = 0; i < 100 && (owner_pid() != 0) != wanted; ++i) {
            ::usleep(100000);
        }
        return (owner_pid() != 0) == wanted;
    };
    const int old_daemon = owner_pid();
    ASSERT_GT(old_daemon, 0);
    ASSERT_EQ(::kill(old_daemon, SIGTERM), 0);
    ASSERT_TRUE(wait_for_owner(false));
    // Same HOME, so the new daemon opens the same keyring file with the same password.
    ASSERT_EQ(std::system("printf pass | gnome-keyring-daemon --foreground --unlock --components=secrets "
                          ">/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(wait_for_owner(true));

    // The first call may still meet the old connection; the one after it must not.
    (void)store.get("restart_key");
    EXPECT_TRUE(holds(store.get("restart_key"), "kept"));
    EXPECT_EQ(error_of(store.remove("restart_key")), "ok");
}

} // namespace
} // namespace tolvane::store
