// Secret Services of our own on a private bus (run under dbus-run-session): one that never
// answers, where every command must come back with credential_store_unavailable instead of
// blocking; and one that asks for an unlock prompt, which must be waited for however long the
// person takes to answer it.
#include "device/device_key.hpp"
#include "glib/handles.hpp"
#include "store/credential_store.hpp"
#include "store/secret_service_backend.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolvane::store {
namespace {

using namespace std::chrono_literals;

// Owns org.freedesktop.secrets on its own bus connection; `filter` sees every incoming message
// first (in GDBus's worker thread) and may answer and drop it.
class FakeSecretService {
public:
    explicit FakeSecretService(GDBusMessageFilterFunction filter, gpointer data = nullptr) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr) {
            return;
        }
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_.reset(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, nullptr));
        if (!connection_) {
            return;
        }
        g_dbus_connection_add_filter(connection_.get(), filter, data, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4U /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply != nullptr) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1U; // primary owner
            g_variant_unref(reply);
        }
    }
    FakeSecretService(const FakeSecretService&) = delete;
    FakeSecretService& operator=(const FakeSecretService&) = delete;
    ~FakeSecretService() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        }
    }
    [[nodiscard]] bool owned() const { return owned_; }

private:
    glib::Object<GDBusConnection> connection_;
    bool owned_ = false;
};

// Drops every method call, so callers wait for a reply that never comes.
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        const glib::Object<GDBusMessage> dropped(message); // the filter owns what it drops
        return nullptr;
    }
    return message;
}

// Holds one locked item whose secret is "plain value". Unlocking it takes a prompt, which the
// person answers `answer_after` after it appears.
struct PromptingKeyring {
    std::chrono::milliseconds answer_after;
    std::vector<std::jthread> people; // each answers one prompt
    std::atomic<int> prompts = 0;

    static constexpr const char* item = "/org/freedesktop/secrets/collection/login/1";
    static constexpr const char* prompt = "/org/freedesktop/secrets/prompt/1";
    static constexpr const char* session = "/org/freedesktop/secrets/session/1";

    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return message;
        }
        auto* self = static_cast<PromptingKeyring*>(data);
        const glib::Object<GDBusMessage> call(message);
        const std::string_view member = g_dbus_message_get_member(message);
        GVariant* body = nullptr;
        if (member == "GetAll") {
            body = g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        } else if (member == "Ping") {
            body = nullptr;
        } else if (member == "SearchItems") {
            const char* locked[] = {item, nullptr};
            body = g_variant_new("(^ao^ao)", std::array<const char*, 1>{nullptr}.data(), locked);
        } else if (member == "Unlock") {
            body = g_variant_new("(^aoo)", std::array<const char*, 1>{nullptr}.data(), prompt);
        } else if (member == "Prompt") {
            ++self->prompts;
            self->people.emplace_back(
                [connection = glib::retain(connection), wait = self->answer_after](std::stop_token stop) {
                    std::mutex mutex;
                    std::condition_variable_any never;
                    std::unique_lock lock(mutex);
                    if (never.wait_for(lock, stop, wait, [] { return false; }), stop.stop_requested()) {
                        return; // the test ended first
                    }
                    const char* unlocked[] = {item, nullptr};
                    g_dbus_connection_emit_signal(
                        connection.get(), nullptr, prompt, "org.freedesktop.Secret.Prompt", "Completed",
                        g_variant_new("(b@v)", FALSE, g_variant_new_variant(g_variant_new("^ao", unlocked))),
                        nullptr);
                });
        } else if (member == "Dismiss") {
            // Closing the prompt answers it as dismissed, with nothing unlocked.
            g_dbus_connection_emit_signal(
                connection, nullptr, prompt, "org.freedesktop.Secret.Prompt", "Completed",
                g_variant_new(
                    "(b@v)", TRUE,
                    g_variant_new_variant(g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0))),
                nullptr);
        } else if (member == "OpenSession") {
            const char* algorithm = nullptr;
            g_variant_get(g_dbus_message_get_body(message), "(&sv)", &algorithm, nullptr);
            if (std::string_view(algorithm) != "plain") {
                const glib::Object<GDBusMessage> refusal(g_dbus_message_new_method_error(
                    message, "org.freedesktop.DBus.Error.NotSupported", "%s", "only plain"));
                g_dbus_connection_send_message(connection, refusal.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                               nullptr, nullptr);
                return nullptr;
            }
            body = g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")), session);
        } else if (member == "GetSecrets") {
            GVariantBuilder secrets;
            g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
            const std::string_view value = "plain value";
            g_variant_builder_add(
                &secrets, "{o(o@ay@ays)}", item, session,
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1), "text/plain");
            body = g_variant_new("(a{o(oayays)})", &secrets);
        } else {
            const glib::Object<GDBusMessage> refusal(g_dbus_message_new_method_error(
                message, "org.freedesktop.DBus.Error.UnknownMethod", "%s", "not in this keyring"));
            g_dbus_connection_send_message(connection, refusal.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                           nullptr);
            return nullptr;
        }
        const glib::Object<GDBusMessage> reply(g_dbus_message_new_method_reply(message));
        if (body != nullptr) {
            g_dbus_message_set_body(reply.get(), body);
        }
        g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        return nullptr;
    }
};

template <typename T>
std::string error_of(const Result<T>& result) {
    return result ? "ok" : result.error();
}

TEST(UnansweredKeyring, EveryCommandReportsTheStoreUnavailable) {
    FakeSecretService silent(&drop_method_calls);
    if (!silent.owned()) {
        GTEST_SKIP() << "could not own org.freedesktop.secrets on this bus (run under dbus-run-session)";
    }
    SecretServiceBackend backend(300ms);
    CredentialStore store(backend);
    device::DeviceKey key(backend, [] { return std::string("box"); });

    EXPECT_EQ(error_of(store.set("k", "v")), "credential_store_unavailable");
    EXPECT_EQ(error_of(store.get("k")), "credential_store_unavailable");
    EXPECT_EQ(error_of(store.remove("k")), "credential_store_unavailable");
    EXPECT_EQ(error_of(key.identity()), "credential_store_unavailable");
    EXPECT_EQ(error_of(key.sign(std::string(64, 'a'))), "credential_store_unavailable");

    // A fresh backend (no memory of the earlier timeout) waits out its bound once more.
    SecretServiceBackend again(300ms);
    const auto opened = again.open("k");
    EXPECT_TRUE(!opened && opened.error() == BackendError::unavailable);
}

TEST(PromptingKeyring, AnUnlockPromptIsWaitedForAsLongAsThePersonTakes) {
    secret_service_disconnect(); // forget a service of an earlier test in this process
    PromptingKeyring keyring{1500ms, {}, 0};
    FakeSecretService service(&PromptingKeyring::filter, &keyring);
    if (!service.owned()) {
        GTEST_SKIP() << "could not own org.freedesktop.secrets on this bus (run under dbus-run-session)";
    }
    // The bound is for a service that does not answer; this one answers at once and then waits
    // for the person, five times longer than the bound.
    SecretServiceBackend backend(300ms);
    CredentialStore store(backend);
    const auto started = std::chrono::steady_clock::now();
    const auto value = store.get("k");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(value->value_or("(none)"), "plain value");
    EXPECT_EQ(keyring.prompts, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    secret_service_disconnect();
}

TEST(PromptingKeyring, ShutdownEndsAPromptNobodyAnswers) {
    secret_service_disconnect();
    PromptingKeyring keyring{std::chrono::hours(1), {}, 0};
    FakeSecretService service(&PromptingKeyring::filter, &keyring);
    if (!service.owned()) {
        GTEST_SKIP() << "could not own org.freedesktop.secrets on this bus (run under dbus-run-session)";
    }
    SecretServiceBackend backend(300ms);
    CredentialStore store(backend);
    std::optional<Result<std::optional<std::string>>> value;
    std::jthread command([&] { value = store.get("k"); });
    while (keyring.prompts == 0) {
        std::this_thread::sleep_for(10ms);
    }
    backend.shutdown(); // the program ends while the prompt is open
    command.join();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(error_of(*value), "credential_read_failed");
    EXPECT_EQ(error_of(store.get("k")), "credential_store_unavailable"); // refused at once from now on
    secret_service_disconnect();
}

} // namespace
} // namespace tolvane::store
