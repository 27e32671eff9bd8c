/*
 * Keeps a result as one of two alternatives: a std::variant with the value at index 0 and the
 * error at index 1, or, for void, just an optional error. Failures come in through unexpected,
 * which converts implicitly to expected, so a function can return fail(...) whatever its value
 * type. Callers test has_value() first and then read the side that is held.
 */
#pragma once
// The part of std::expected the host side uses, for compilers whose
// standard library hides <expected> (clang up to 16 with libstdc++ 12, which
// builds the libFuzzer targets). GCC builds use std::expected itself.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace sim::fallback {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
unexpected(E) -> unexpected<E>;

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // The alternative is picked by index rather than by type, so T and E may be the same type.
  expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  // Implicit, so a function can return a plain T. The is_same test leaves copies and moves of
  // expected itself to the copy and move constructors.
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, expected>)expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value))
  {}
  template <typename G>
  expected(const unexpected<G>& error) : state_(std::in_place_index<1>, error.error())
  {}
  template <typename G>
  expected(unexpected<G>&& error) : state_(std::in_place_index<1>, std::move(error).error())
  {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // std::get throws std::bad_variant_access when an error is held; operator* and operator-> go
  // through here and check too.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& other) const&
  {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <typename G>
  expected(const unexpected<G>& error) : error_(error.error())
  {}
  template <typename G>
  expected(unexpected<G>&& error) : error_(std::move(error).error())
  {}

  // An empty optional means success, so a default-constructed Status is a success.
  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  void operator*() const {}

  // Call only when has_value() is false: dereferencing an empty optional is undefined.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace sim::fallback
