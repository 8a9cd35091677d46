// Result<T>: the value of a fallible operation, or a plain-English error text.
// Errors never cross module boundaries as exceptions; they travel as Result.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace reda_vovu_zira {

// The error side of a Result: one sentence naming the offending id in single quotes.
struct Error {
  std::string text;
};

// Builds an Error from a format string: `return fail("read {}: {}", path, err);`
template <typename... Args>
[[nodiscard]] Error fail(fmt::format_string<Args...> f, Args&&... args) {
  return Error{fmt::format(f, std::forward<Args>(args)...)};
}
[[nodiscard]] inline Error fail(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  [[nodiscard]] const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }
  [[nodiscard]] Error take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] const std::string& error() const { assert(failed_); return err_.text; }
  [[nodiscard]] Error take_error() && { assert(failed_); return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace reda_vovu_zira

// Propagation helpers: the early return of an error, keeping the value otherwise.
//   DV_TRY(do_thing());                 // Result<void> or Result<T>, value dropped
//   DV_TRY_ASSIGN(auto v, read_thing()); // binds the value
#define DV_CONCAT_INNER(a, b) a##b
#define DV_CONCAT(a, b) DV_CONCAT_INNER(a, b)
#define DV_TRY(expr)                                              \
  do {                                                            \
    auto&& dv_try_r_ = (expr);                                    \
    if (!dv_try_r_.ok()) return std::move(dv_try_r_).take_error(); \
  } while (0)
#define DV_TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).take_error();    \
  decl = std::move(tmp).value()
#define DV_TRY_ASSIGN(decl, expr) DV_TRY_ASSIGN_IMPL(DV_CONCAT(dv_try_, __LINE__), decl, expr)

// The same inside coroutines (co_return instead of return).
#define DV_CO_TRY(expr)                                              \
  do {                                                               \
    auto&& dv_try_r_ = (expr);                                       \
    if (!dv_try_r_.ok()) co_return std::move(dv_try_r_).take_error(); \
  } while (0)
#define DV_CO_TRY_ASSIGN_IMPL(tmp, decl, expr)          \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) co_return std::move(tmp).take_error(); \
  decl = std::move(tmp).value()
#define DV_CO_TRY_ASSIGN(decl, expr) DV_CO_TRY_ASSIGN_IMPL(DV_CONCAT(dv_try_, __LINE__), decl, expr)
