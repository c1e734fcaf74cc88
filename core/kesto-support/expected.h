#pragma once

// A value or an error, with the interface of C++23 std::expected (which g++ 12 lacks in C++20
// mode).

#include <cassert>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kesto::support {

template <class E>
class Unexpected {
  public:
    constexpr explicit Unexpected(const E& e) : error_(e) {}
    constexpr explicit Unexpected(E&& e) : error_(std::move(e)) {}
    template <class... Args>
    constexpr explicit Unexpected(std::in_place_t, Args&&... args)
        : error_(std::forward<Args>(args)...) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    friend constexpr bool operator==(const Unexpected& a, const Unexpected& b) {
        return a.error_ == b.error_;
    }

  private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Thrown by value() on an Expected that holds an error.
class BadExpectedAccess : public std::exception {
  public:
    const char* what() const noexcept override { return "bad Expected access"; }
};

struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class [[nodiscard]] Expected {
  public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = Unexpected<E>;

    template <class U>
    using rebind = Expected<U, error_type>;

    constexpr Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}

    template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> &&
             std::is_constructible_v<T, U>) constexpr Expected(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}

    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}

    template <class G>
    requires std::is_constructible_v<E, G>
    constexpr Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    template <class... Args>
    constexpr explicit Expected(std::in_place_t, Args&&... args)
        : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    template <class... Args>
    constexpr explicit Expected(unexpect_t, Args&&... args)
        : v_(std::in_place_index<1>, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & {
        if (!has_value()) throw BadExpectedAccess();
        return std::get<0>(v_);
    }
    constexpr const T& value() const& {
        if (!has_value()) throw BadExpectedAccess();
        return std::get<0>(v_);
    }
    constexpr T&& value() && {
        if (!has_value()) throw BadExpectedAccess();
        return std::get<0>(std::move(v_));
    }

    constexpr E& error() & noexcept {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    constexpr const E& error() const& noexcept {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    constexpr E&& error() && noexcept {
        assert(!has_value());
        return std::move(*std::get_if<1>(&v_));
    }

    constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    template <class... Args>
    constexpr T& emplace(Args&&... args) {
        return v_.template emplace<0>(std::forward<Args>(args)...);
    }

    // f(T) -> Expected<U, E>
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
        if (has_value()) return std::invoke(std::forward<F>(f), std::move(**this));
        return R(unexpect, std::move(*this).error());
    }
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
        if (has_value()) return std::invoke(std::forward<F>(f), **this);
        return R(unexpect, error());
    }

    // f(T) -> U
    template <class F>
    constexpr auto transform(F&& f) && {
        using U = std::remove_cv_t<std::invoke_result_t<F, T&&>>;
        if (!has_value()) return Expected<U, E>(unexpect, std::move(*this).error());
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f), std::move(**this));
            return Expected<U, E>();
        } else {
            return Expected<U, E>(std::invoke(std::forward<F>(f), std::move(**this)));
        }
    }

    // f(E) -> G
    template <class F>
    constexpr auto transform_error(F&& f) && {
        using G = std::remove_cv_t<std::invoke_result_t<F, E&&>>;
        if (has_value()) return Expected<T, G>(std::move(**this));
        return Expected<T, G>(unexpect, std::invoke(std::forward<F>(f), std::move(*this).error()));
    }

    friend constexpr bool operator==(const Expected& a, const Expected& b) { return a.v_ == b.v_; }
    template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected>) friend constexpr bool operator==(
        const Expected& a, const U& v) {
        return a.has_value() && *a == v;
    }
    template <class G>
    friend constexpr bool operator==(const Expected& a, const Unexpected<G>& u) {
        return !a.has_value() && a.error() == u.error();
    }

  private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    constexpr Expected() noexcept = default;

    template <class G>
    requires std::is_constructible_v<E, const G&>
    constexpr Expected(const Unexpected<G>& u) : error_(std::in_place, u.error()) {}

    template <class G>
    requires std::is_constructible_v<E, G>
    constexpr Expected(Unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

    template <class... Args>
    constexpr explicit Expected(unexpect_t, Args&&... args)
        : error_(std::in_place, std::forward<Args>(args)...) {}

    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const {
        if (!has_value()) throw BadExpectedAccess();
    }
    constexpr void operator*() const noexcept {}

    constexpr E& error() & noexcept { return *error_; }
    constexpr const E& error() const& noexcept { return *error_; }
    constexpr E&& error() && noexcept { return std::move(*error_); }

    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F>>;
        if (has_value()) return std::invoke(std::forward<F>(f));
        return R(unexpect, std::move(*error_));
    }

    template <class F>
    constexpr auto transform_error(F&& f) && {
        using G = std::remove_cv_t<std::invoke_result_t<F, E&&>>;
        if (has_value()) return Expected<void, G>();
        return Expected<void, G>(unexpect, std::invoke(std::forward<F>(f), std::move(*error_)));
    }

    friend constexpr bool operator==(const Expected& a, const Expected& b) {
        return a.error_ == b.error_;
    }

  private:
    std::optional<E> error_;
};

}  // namespace kesto::support
