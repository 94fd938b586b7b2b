#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quenlith::utils {

/// `bytes` in the URL-safe base64 alphabet of RFC 4648 section 5, without trailing "=":
/// n bytes give ceil(4n/3) characters.
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);

}  // namespace quenlith::utils
