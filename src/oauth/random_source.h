#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"

namespace quenlith::oauth {

/// Fills the given bytes with secure random data, or fails with the source's reason. The
/// production source is crypto::FillRandom; tests pass their own.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

}  // namespace quenlith::oauth
