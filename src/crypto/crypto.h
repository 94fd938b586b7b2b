#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace quenlith::crypto {

/// Fills `out` from the operating system's secure random source; fails with the source's reason.
/// Safe to call from any number of threads at once.
[[nodiscard]] Result<void> FillRandom(std::span<std::uint8_t> out);

/// Does the one-time set-up of the random source and the digest now (seeding, loading the
/// provider), so that the first login does not wait for it. Fails as FillRandom does.
[[nodiscard]] Result<void> PrepareCrypto();

/// The SHA-256 digest of `data`.
std::array<std::uint8_t, 32> Sha256(std::string_view data);

}  // namespace quenlith::crypto
