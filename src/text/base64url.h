#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::text {

/// `bytes` in the URL-safe base64 alphabet of RFC 4648 section 5, without trailing "=":
/// n bytes give ceil(4n/3) characters.
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);

/// `bytes` in the standard base64 alphabet of RFC 4648 section 4, padded with "=" to a multiple
/// of four characters.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

/// The bytes of text in the standard base64 alphabet, as PEM writes it; trailing "=" padding is
/// dropped first. Nothing when Base64UrlDecode would give nothing for the rest, or the text holds
/// "-" or "_".
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

/// The bytes of unpadded URL-safe base64 text; nothing when the text holds a character outside
/// the alphabet, padding, a length that no byte count gives, or non-zero bits after the last byte.
std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace quenlith::text
