/*
 * Gives GLib references and allocations a single C++ owner that releases them at scope exit. Ref
 * holds one GObject reference and hands it on by move only, so no two Refs release the same one.
 * The deleters let std::unique_ptr do the same for g_malloc memory, errors and byte buffers, and
 * it skips them when the pointer is null.
 */
#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace tolvane::glib {

// Owns one reference to a GObject.
template <typename T>
class Ref {
public:
    Ref() = default;
    // Takes ownership of a reference the caller already holds.
    static Ref adopt(T* object) { return Ref(object); }
    // Adds a reference of its own.
    static Ref retain(T* object) {
        return Ref(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // Without the self check, moving a Ref onto itself would release its object and leave it
    // empty.
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() noexcept { reset(); }

    // The member is cleared before the unref, so code run by the object's finalisation finds this
    // Ref already empty.
    void reset() noexcept {
        if (object_ != nullptr) {
            g_object_unref(std::exchange(object_, nullptr));
        }
    }
    [[nodiscard]] T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Ref(T* object) : object_(object) {}
    T* object_ = nullptr;
};

struct FreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
// A string or buffer allocated by GLib.
using CharPtr = std::unique_ptr<char, FreeDeleter>;

struct ErrorDeleter {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct BytesDeleter {
    void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;

} // namespace tolvane::glib
