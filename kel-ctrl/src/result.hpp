#pragma once
// Errors travel as values: Result<T> carries a T or the library's one error type.
#include <expected>
#include <utility>

#include "error.hpp"

namespace kel_ctrl {

template <class T>
using Result = std::expected<T, AppError>;

// A successful Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace kel_ctrl

// Carry an error up, as `?` would. Plain functions only: g++ 12 crashes on statement
// expressions that hold co_await/co_return, so coroutines use the CO_ forms below.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& try_r_ = (expr);                                              \
    if (!try_r_) return std::unexpected(std::move(try_r_).error());      \
    std::move(try_r_).value();                                           \
  })

#define KEL_CTRL_CONCAT_INNER_(a, b) a##b
#define KEL_CTRL_CONCAT_(a, b) KEL_CTRL_CONCAT_INNER_(a, b)

// `CO_TRY_ASSIGN(x, co_await op());` declares x holding the value, or co_returns the error.
#define CO_TRY_ASSIGN(var, expr)                                                  \
  auto var##_result_ = (expr);                                                    \
  if (!var##_result_) co_return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

// `CO_TRY(co_await op());` for results whose value is not needed (Result<void> included).
#define CO_TRY(expr)                                                                  \
  if (auto&& KEL_CTRL_CONCAT_(co_try_r_, __LINE__) = (expr);                          \
      !KEL_CTRL_CONCAT_(co_try_r_, __LINE__))                                         \
  co_return std::unexpected(std::move(KEL_CTRL_CONCAT_(co_try_r_, __LINE__)).error())
