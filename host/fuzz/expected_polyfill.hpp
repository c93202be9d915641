// Force-included into the libFuzzer build only. clang 14 cannot compile libstdc++ 12's
// <expected> (it needs conditionally trivial special members), so the library leaves
// std::expected undefined there. This is the subset of its interface the fuzzed code uses;
// the shipping gcc build never sees this file.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Tags a value as an error, so that expected's constructors choose the error side by type; this
// keeps success and failure apart even when T and E are the same.
template <class E>
class unexpected {
public:
    constexpr explicit unexpected(const E& e) : error_(e) {}
    constexpr explicit unexpected(E&& e) : error_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// Deduces E from a by-value parameter, so a string literal decays: unexpected("x") is an
// unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

// Not a template, so a handler needs no knowledge of E; the exception does not carry the error
// itself.
class bad_expected_access_base : public exception {
public:
    const char* what() const noexcept override { return "bad access to std::expected"; }
};

// Index 0 of the variant is the value and index 1 the error. Access goes by index, not by type,
// because T and E may be the same type.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() : v_(in_place_index<0>) {}
    // Without the second condition, copying a non-const expected could pick this forwarding
    // constructor over the copy constructor, since U&& matches it more closely, and try to build a
    // T from the whole object.
    template <class U = T,
              enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected> &&
                              !is_same_v<remove_cvref_t<U>, in_place_t>,
                          int> = 0>
    constexpr expected(U&& value) : v_(in_place_index<0>, std::forward<U>(value)) {}
    // G may differ from E as long as E can be built from it, for example an unexpected<const
    // char*> turned into an error of type std::string.
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // On an error this throws std::bad_variant_access from std::get, whereas value() throws
    // bad_expected_access_base.
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::move(std::get<0>(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr T& value() & {
        check();
        return std::get<0>(v_);
    }
    constexpr const T& value() const& {
        check();
        return std::get<0>(v_);
    }
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::move(std::get<1>(v_)); }

private:
    constexpr void check() const {
        if (!has_value()) {
            throw bad_expected_access_base();
        }
    }
    variant<T, E> v_;
};

// A variant cannot hold void, so only the error is stored: an empty optional means success, which
// is also the default-constructed state.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : error_(in_place, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : error_(in_place, std::move(u.error())) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value()) {
            throw bad_expected_access_base();
        }
    }

    // Call only after has_value() returned false: dereferencing an empty optional is undefined,
    // while the primary template's error() throws.
    constexpr E& error() & { return *error_; }
    constexpr const E& error() const& { return *error_; }
    constexpr E&& error() && { return std::move(*error_); }

private:
    optional<E> error_;
};

} // namespace std

#endif
