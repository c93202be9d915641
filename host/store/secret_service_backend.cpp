#include "store/secret_service_backend.hpp"

#include "glib/handles.hpp"
#include "store/secret_schema.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <limits>
#include <optional>
#include <string>

namespace tolvane::store {
namespace {

struct SecretValueDeleter {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

// How long calls fail at once after the service did not answer: long enough that a set of a large
// value (about twenty calls) does not wait out the bound for each, short enough that a service
// that recovers is used again soon.
constexpr std::chrono::seconds cooldown{10};

// The attribute table of one entry. It borrows the strings, which outlive each call.
class Attributes {
public:
    explicit Attributes(const std::string& account)
        : service_(credential_service), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    GHashTable* get() const noexcept { return table_.get(); }

private:
    std::string service_;
    glib::HashTable table_;
};

struct VariantDeleter {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct Pending {
    GCancellable* cancellable = nullptr;
    glib::AsyncResult result;
    bool timed_out = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result.reset(static_cast<GAsyncResult*>(g_object_ref(result)));
}

gboolean on_timeout(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->timed_out = true;
    g_cancellable_cancel(pending->cancellable);
    return G_SOURCE_REMOVE;
}

struct Outcome {
    glib::AsyncResult result;
    bool timed_out;
};

// Starts one asynchronous call on a main context of the calling thread's own and drives that
// context until the call completes. With a bound, a timer cancels the call when the bound passes;
// without one it waits as long as the call takes (shutdown() can still cancel it). GIO always
// completes a cancelled call, so the loop ends either way.
template <typename Start>
Outcome run_call(GCancellable* cancellable, std::optional<std::chrono::milliseconds> bound, Start&& start) {
    glib::MainContext context(g_main_context_new());
    glib::ThreadDefaultContext scope(context.get());
    Pending pending;
    pending.cancellable = cancellable;
    start(cancellable, &on_ready, &pending);
    glib::Source timer;
    if (bound) {
        timer.reset(g_timeout_source_new(static_cast<guint>(bound->count())));
        g_source_set_callback(timer.get(), &on_timeout, &pending, nullptr);
        g_source_attach(timer.get(), context.get());
    }
    while (!pending.result) {
        g_main_context_iteration(context.get(), TRUE);
    }
    return {std::move(pending.result), pending.timed_out};
}

// Errors that mean nobody answers for the Secret Service, as opposed to a refusal by it.
bool means_unreachable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CANCELLED:
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_BROKEN_PIPE:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// libsecret keeps one connection to the service for the process, addressed to the daemon's
// unique bus name. After the daemon went away (or never answered) that connection keeps failing
// even once a new daemon runs, so it is dropped and the next call connects afresh.
BackendError unreachable() {
    secret_service_disconnect();
    return BackendError::unavailable;
}

BackendError classify(const GError* error) {
    return error != nullptr && means_unreachable(error) ? unreachable() : BackendError::failed;
}

} // namespace

// Publishes the cancellable of one call for shutdown(), and refuses the call once shutdown began.
class SecretServiceBackend::CallScope {
public:
    CallScope(SecretServiceBackend& backend, GCancellable* cancellable) : backend_(backend) {
        std::lock_guard lock(backend_.mutex_);
        admitted_ = !backend_.closing_;
        if (admitted_) {
            backend_.current_ = cancellable;
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope() noexcept {
        std::lock_guard lock(backend_.mutex_);
        if (admitted_) {
            backend_.current_ = nullptr;
        }
    }
    explicit operator bool() const noexcept { return admitted_; }

private:
    SecretServiceBackend& backend_;
    bool admitted_ = false;
};

SecretServiceBackend::SecretServiceBackend(std::chrono::milliseconds answer_timeout)
    : answer_timeout_(answer_timeout) {}

bool SecretServiceBackend::refused() const {
    return closing_ || std::chrono::steady_clock::now() < unresponsive_until_;
}

void SecretServiceBackend::note_unanswered() {
    unresponsive_until_ = std::chrono::steady_clock::now() + cooldown;
}

void SecretServiceBackend::shutdown() noexcept {
    std::lock_guard lock(mutex_);
    closing_ = true;
    if (current_ != nullptr) {
        g_cancellable_cancel(current_);
    }
}

BackendResult<void> SecretServiceBackend::open(std::string_view) {
    if (refused()) {
        return std::unexpected(BackendError::unavailable);
    }
    glib::Cancellable cancellable(g_cancellable_new());
    CallScope scope(*this, cancellable.get());
    if (!scope) {
        return std::unexpected(BackendError::unavailable);
    }
    auto outcome = run_call(cancellable.get(), answer_timeout_,
                            [](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
                                secret_service_get(SECRET_SERVICE_NONE, c, done, data);
                            });
    GError* raw_error = nullptr;
    glib::Object<SecretService> service(secret_service_get_finish(outcome.result.get(), &raw_error));
    glib::Error error(raw_error);
    if (outcome.timed_out && !service) {
        note_unanswered();
    }
    if (!service) {
        return std::unexpected(unreachable()); // no session bus, or it refused us
    }
    // The proxy exists even when nothing owns (or can be started for) the service name.
    const glib::Chars owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
    if (!owner) {
        return std::unexpected(unreachable());
    }
    // libsecret keeps the proxy for the process, so having one says nothing about the service
    // answering now. A ping does, within the bound: a service that is merely showing an unlock
    // prompt still answers it.
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    const auto timeout_ms = static_cast<gint>(
        std::min<std::chrono::milliseconds::rep>(answer_timeout_.count(), std::numeric_limits<gint>::max()));
    auto ping = run_call(cancellable.get(), std::nullopt,
                         [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
                             g_dbus_connection_call(connection, owner.get(), "/org/freedesktop/secrets",
                                                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms, c, done, data);
                         });
    raw_error = nullptr;
    const VariantPtr answer(g_dbus_connection_call_finish(connection, ping.result.get(), &raw_error));
    const glib::Error ping_error(raw_error);
    if (!answer) {
        if (g_error_matches(ping_error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
            g_error_matches(ping_error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
            note_unanswered();
        }
        return std::unexpected(unreachable());
    }
    return {};
}

BackendResult<std::string> SecretServiceBackend::read(std::string_view account_view) {
    if (refused()) {
        return std::unexpected(BackendError::unavailable);
    }
    glib::Cancellable cancellable(g_cancellable_new());
    CallScope scope(*this, cancellable.get());
    if (!scope) {
        return std::unexpected(BackendError::unavailable);
    }
    const std::string account(account_view);
    Attributes attributes(account);
    auto outcome = run_call(cancellable.get(), std::nullopt,
                            [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
                                secret_password_lookupv(secret_schema(), attributes.get(), c, done, data);
                            });
    GError* raw_error = nullptr;
    SecretValuePtr value(secret_password_lookup_binary_finish(outcome.result.get(), &raw_error));
    glib::Error error(raw_error);
    if (error) {
        return std::unexpected(classify(error.get()));
    }
    if (!value) {
        return std::unexpected(BackendError::not_found);
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

BackendResult<void> SecretServiceBackend::write(std::string_view account_view, std::string_view text) {
    if (refused()) {
        return std::unexpected(BackendError::unavailable);
    }
    glib::Cancellable cancellable(g_cancellable_new());
    CallScope scope(*this, cancellable.get());
    if (!scope) {
        return std::unexpected(BackendError::unavailable);
    }
    const std::string account(account_view);
    Attributes attributes(account);
    const std::string label = fmt::format("{} {}", credential_service, account);
    // Binary form with an explicit length, so a value holding U+0000 is stored whole.
    SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    auto outcome = run_call(
        cancellable.get(), std::nullopt, [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_password_storev_binary(secret_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value.get(), c, done, data);
        });
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_finish(outcome.result.get(), &raw_error);
    glib::Error error(raw_error);
    if (stored) {
        return {};
    }
    return std::unexpected(classify(error.get()));
}

BackendResult<void> SecretServiceBackend::remove(std::string_view account_view) {
    if (refused()) {
        return std::unexpected(BackendError::unavailable);
    }
    glib::Cancellable cancellable(g_cancellable_new());
    CallScope scope(*this, cancellable.get());
    if (!scope) {
        return std::unexpected(BackendError::unavailable);
    }
    const std::string account(account_view);
    Attributes attributes(account);
    auto outcome = run_call(cancellable.get(), std::nullopt,
                            [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
                                secret_password_clearv(secret_schema(), attributes.get(), c, done, data);
                            });
    GError* raw_error = nullptr;
    const gboolean removed = secret_password_clear_finish(outcome.result.get(), &raw_error);
    glib::Error error(raw_error);
    if (removed) {
        return {};
    }
    if (!error) {
        return std::unexpected(BackendError::not_found);
    }
    return std::unexpected(classify(error.get()));
}

const SecretSchema* secret_schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.tolvane.desktop";
        // An entry is identified by service and account alone, so entries made or removed with
        // other Secret Service tools (secret-tool) are the same entries.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

} // namespace tolvane::store
