#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "oauth/random_source.h"

namespace quenlith::oauth {

/// Number of random bytes in a login's state: 28 characters once encoded.
inline constexpr std::size_t kStateBytes = 21;

/// `length` bytes from the platform's secure random source in URL-safe base64 without padding;
/// fails with the source's reason. Zero bytes give empty text.
[[nodiscard]] Result<std::string> GenerateState(std::size_t length);

/// As above, with the bytes taken from `random`.
[[nodiscard]] Result<std::string> GenerateState(std::size_t length, const RandomSource& random);

}  // namespace quenlith::oauth
