#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quenlith {

/// A failure as a value; `message` is the exact text the service prints for it.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return Fail("record not found");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace quenlith
