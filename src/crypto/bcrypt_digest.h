#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/signature.h"

// Windows only: the digests the signature checks use, for code that signs with BCrypt itself.
namespace quenlith::crypto {

/// The digest of `data`; nothing when the system's provider fails.
std::optional<std::vector<std::uint8_t>> BcryptDigest(Digest digest, std::string_view data);

/// The BCrypt name of the digest's algorithm, as padding information takes it.
const wchar_t* BcryptDigestAlgorithm(Digest digest);

}  // namespace quenlith::crypto
