// Result<T, E>: a value or an error. E defaults to pt::Error, which keeps its
// kind and text unchanged on the way from where it arose to where it is
// printed or put into an answer.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"

namespace pt {

// Explicit error wrapper, for the cases where T and E could be confused.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U = E>
    requires(!std::is_same_v<std::decay_t<T>, std::decay_t<U>>)
  Result(const E& e) : v_(std::in_place_index<1>, e) {}
  template <class U = E>
    requires(!std::is_same_v<std::decay_t<T>, std::decay_t<U>>)
  Result(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T take() { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(const E& e) : e_(e) {}
  Result(E&& e) : e_(std::move(e)) {}
  template <class F>
  Result(Err<F> e) : e_(E(std::move(e.error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Checked: asking a success for its error is a programming fault.
  const E& error() const& { return e_.value(); }
  E&& error() && { return std::move(e_.value()); }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace pt

#define PT_CONCAT_INNER(a, b) a##b
#define PT_CONCAT(a, b) PT_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define PT_TRY(expr)                                          \
  do {                                                        \
    auto pt_try_result_ = (expr);                             \
    if (!pt_try_result_) return std::move(pt_try_result_).error(); \
  } while (0)

// `lhs = value of expr`, or returns its error from the enclosing function.
#define PT_ASSIGN_OR_RETURN(lhs, expr) \
  PT_ASSIGN_OR_RETURN_IMPL(PT_CONCAT(pt_result_, __LINE__), lhs, expr)
#define PT_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp) return std::move(tmp).error();       \
  lhs = std::move(tmp).take()

// The same two for coroutines, which leave with co_return.
#define PT_CO_TRY(expr)                                          \
  do {                                                           \
    auto pt_try_result_ = (expr);                                \
    if (!pt_try_result_) co_return std::move(pt_try_result_).error(); \
  } while (0)

#define PT_CO_ASSIGN_OR_RETURN(lhs, expr) \
  PT_CO_ASSIGN_OR_RETURN_IMPL(PT_CONCAT(pt_result_, __LINE__), lhs, expr)
#define PT_CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                \
  if (!tmp) co_return std::move(tmp).error();       \
  lhs = std::move(tmp).take()
