#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "oauth/random_source.h"

namespace quenlith::oauth {

/// Number of random bytes in a code verifier: 43 characters once encoded.
inline constexpr std::size_t kCodeVerifierBytes = 32;

/// A PKCE code verifier: 32 bytes from the platform's secure random source in URL-safe base64
/// without padding (43 characters); fails with the source's reason.
[[nodiscard]] Result<std::string> GenerateCodeVerifier();

/// As above, with the bytes taken from `random`.
[[nodiscard]] Result<std::string> GenerateCodeVerifier(const RandomSource& random);

/// The S256 code challenge of `verifier` (RFC 7636): its SHA-256 digest in URL-safe base64
/// without padding (43 characters).
std::string GenerateCodeChallenge(std::string_view verifier);

}  // namespace quenlith::oauth
