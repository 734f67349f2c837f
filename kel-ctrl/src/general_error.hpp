#pragma once
// The daemon's general error: a message with a chain of context phrases around it, outermost
// first. Printed as "Error: <outermost>" with a "Caused by:" list, or joined with ": ".
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace kel_ctrl::general {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // The library's error joins the chain by its display text.
  explicit Error(const AppError& e) : Error(e.message()) {}

  // The same error wrapped in one more context phrase.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost phrase alone (what a one-line log of the error shows).
  const std::string& message() const { return chain_.front(); }
  // Outermost first; the last entry is the root cause.
  const std::vector<std::string>& chain() const { return chain_; }
  // Every phrase, outermost first, joined by `sep`.
  std::string joined(std::string_view sep = ": ") const;
  // "Error: outer", then a blank line, "Caused by:" and each cause indented by four spaces,
  // numbered from "0: " when there are two or more. No final newline.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// Wraps the failure of `r` (a general or library error) in the context phrase `text`.
template <class T, class E>
Result<T> context(std::expected<T, E> r, std::string text) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  return std::unexpected(Error(std::move(r).error()).context(std::move(text)));
}

// A failure carrying one message.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace kel_ctrl::general
