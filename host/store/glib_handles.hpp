/*
 * Wraps GLib, GIO and libsecret handles in unique_ptr aliases whose deleters drop one reference or
 * free the object, and adds a scope guard for the thread-default main context. Put a raw handle
 * into an alias when the caller owns a reference to it, because the deleter gives that reference
 * up. unique_ptr skips its deleter for null, so the deleters need no null check.
 */
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <libsecret/secret.h>
#include <memory>

namespace tolvane::store::glib {

// One owner per GLib/libsecret handle type the Secret Service backend touches.
struct ErrorDeleter {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct MainContextDeleter {
    void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
};
using MainContext = std::unique_ptr<GMainContext, MainContextDeleter>;

struct SourceDeleter {
    // A context holds its own reference to a source attached to it, so unref alone would leave the
    // source there to fire later. Destroying it first detaches it.
    void operator()(GSource* source) const noexcept {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using Source = std::unique_ptr<GSource, SourceDeleter>;

struct CancellableDeleter {
    void operator()(GCancellable* cancellable) const noexcept { g_object_unref(cancellable); }
};
using Cancellable = std::unique_ptr<GCancellable, CancellableDeleter>;

struct AsyncResultDeleter {
    void operator()(GAsyncResult* result) const noexcept { g_object_unref(result); }
};
using AsyncResult = std::unique_ptr<GAsyncResult, AsyncResultDeleter>;

struct HashTableDeleter {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;

struct SecretServiceDeleter {
    void operator()(SecretService* service) const noexcept { g_object_unref(service); }
};
using Service = std::unique_ptr<SecretService, SecretServiceDeleter>;

struct SecretValueDeleter {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, SecretValueDeleter>;

// Makes a context the calling thread's default for GLib async calls while it lives.
class ThreadDefaultContext {
public:
    // Push and pop must nest and run on the same thread. The context is borrowed, so declare its
    // owner before this guard.
    explicit ThreadDefaultContext(GMainContext* context) noexcept : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;
    ~ThreadDefaultContext() noexcept { g_main_context_pop_thread_default(context_); }

private:
    GMainContext* context_;
};

} // namespace tolvane::store::glib
