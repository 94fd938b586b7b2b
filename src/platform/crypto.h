#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace quenlith::platform {

/// Fills `out` from the operating system's secure random source; fails with the source's reason.
/// Safe to call from any number of threads at once.
[[nodiscard]] Result<void> FillRandom(std::span<std::uint8_t> out);

/// The SHA-256 digest of `data`.
std::array<std::uint8_t, 32> Sha256(std::string_view data);

}  // namespace quenlith::platform
