#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <memory>

// One owner per GLib handle type, shared by the application and the Secret Service backend.
namespace tolvane::glib {

struct ObjectDeleter {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
// Owns one reference to a GObject (construct from a reference the caller already holds).
template <typename T>
using Object = std::unique_ptr<T, ObjectDeleter>;

// Adds a reference of its own to `object`.
template <typename T>
Object<T> retain(T* object) {
    return Object<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

using Cancellable = Object<GCancellable>;
using AsyncResult = Object<GAsyncResult>;

struct ErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct FreeDeleter {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
// A string or buffer allocated by GLib.
using Chars = std::unique_ptr<char, FreeDeleter>;

struct BytesDeleter {
    void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesDeleter>;

struct MainContextDeleter {
    void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
};
using MainContext = std::unique_ptr<GMainContext, MainContextDeleter>;

struct SourceDeleter {
    void operator()(GSource* source) const noexcept {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using Source = std::unique_ptr<GSource, SourceDeleter>;

// A timer on the thread's default context calling `callback(data)` after `ms` (again while it
// returns G_SOURCE_CONTINUE); dropping the owner cancels it.
inline Source start_timer(guint ms, GSourceFunc callback, gpointer data) {
    Source timer(g_timeout_source_new(ms));
    g_source_set_callback(timer.get(), callback, data, nullptr);
    g_source_attach(timer.get(), nullptr);
    return timer;
}

struct HashTableDeleter {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;

// Makes a context the calling thread's default for GLib async calls while it lives.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context) noexcept : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;
    ~ThreadDefaultContext() noexcept { g_main_context_pop_thread_default(context_); }

private:
    GMainContext* context_;
};

} // namespace tolvane::glib
