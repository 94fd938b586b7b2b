#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlith::text {

/// Which part of a URL a byte is being escaped or unescaped for: each part allows a different
/// set of characters as they are.
enum class UrlPart {
  kPath,
  kUserPassword,
  kHost,
  kZone,  // IPv6 zone identifier, after "%25" inside brackets
  kFragment,
};

/// Whether `c` must be written as "%XX" in `part`.
bool ShouldEscapeInUrl(char c, UrlPart part);

/// `text` with every byte that `part` cannot hold as it is written as "%XX".
std::string EscapeUrlPart(std::string_view text, UrlPart part);

/// The bytes `text` escapes; fails on a malformed escape, and in a host on an escape or character
/// a host cannot hold.
[[nodiscard]] Result<std::string> UnescapeUrlPart(std::string_view text, UrlPart part);

/// Whether `text` is already acceptable as the escaped form of `part`.
bool IsValidEncodedUrlPart(std::string_view text, UrlPart part);

}  // namespace quenlith::text
