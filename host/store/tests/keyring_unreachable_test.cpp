// A Secret Service that never answers: every command must come back with
// credential_store_unavailable instead of blocking. Run under a private dbus-run-session.
#include "device/device_key.hpp"
#include "glib/handles.hpp"
#include "store/credential_store.hpp"
#include "store/secret_service_backend.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace tolvane::store {
namespace {

using namespace std::chrono_literals;

// Owns org.freedesktop.secrets on its own bus connection and drops every method call sent to
// it, so callers wait for a reply that never comes (like a keyring stuck on an unseen prompt).
class SilentSecretService {
public:
    SilentSecretService() {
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
        g_dbus_connection_add_filter(connection_.get(), &drop_method_calls, nullptr, nullptr);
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
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    ~SilentSecretService() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        }
    }
    [[nodiscard]] bool owned() const { return owned_; }

private:
    static GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                           gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const glib::Object<GDBusMessage> dropped(message); // the filter owns what it drops
            return nullptr;
        }
        return message;
    }

    glib::Object<GDBusConnection> connection_;
    bool owned_ = false;
};

template <typename T>
std::string error_of(const Result<T>& result) {
    return result ? "ok" : result.error();
}

TEST(UnansweredKeyring, EveryCommandReportsTheStoreUnavailable) {
    SilentSecretService silent;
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

} // namespace
} // namespace tolvane::store
