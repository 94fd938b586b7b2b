#include "text/url_escaping.h"

#include <algorithm>
#include <cstdint>

#include "text/ascii.h"
#include "text/quote.h"

namespace quenlith::text {
namespace {

// Characters a host may hold as they are: sub-delimiters, ":" of the port, brackets of an IPv6
// literal, and the few that would otherwise need escapes a host may not use.
constexpr std::string_view kHostExtras = "!$&'()*+,;=:[]<>\"";
constexpr std::string_view kUnreservedMarks = "-_.~";
constexpr std::string_view kReserved = "$&+,/:;=?@";
// Sub-delimiters a fragment keeps; the single quote is escaped all the same.
constexpr std::string_view kFragmentExtras = "!()*";
// Accepted as already escaped in a path or fragment as written (RFC 3986 pchar, plus brackets).
constexpr std::string_view kValidEncodedExtras = "!$&'()*+,;=:@[]%";

bool In(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace

// Whether `c` must be written as "%XX" in `part`: RFC 3986 with the leniencies browsers and
// common URL libraries share, so addresses come back as providers expect them.
bool ShouldEscapeInUrl(char c, UrlPart part) {
  if (IsAsciiAlphanumeric(c) || In(kUnreservedMarks, c)) {
    return false;
  }
  const bool host = part == UrlPart::kHost || part == UrlPart::kZone;
  if (host && In(kHostExtras, c)) {
    return false;
  }
  if (In(kReserved, c)) {
    switch (part) {
      case UrlPart::kPath:
        // The path is handled whole, so "/", ";" and "," stay; only "?" would end it.
        return c == '?';
      case UrlPart::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case UrlPart::kFragment:
        return false;
      case UrlPart::kHost:
      case UrlPart::kZone:
        return true;
    }
    return true;
  }
  return !(part == UrlPart::kFragment && In(kFragmentExtras, c));
}

std::string EscapeUrlPart(std::string_view text, UrlPart part) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (ShouldEscapeInUrl(c, part)) {
      const auto byte = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> UnescapeUrlPart(std::string_view text, UrlPart part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        return Fail("invalid URL escape " + Quote(text.substr(i, 3)));
      }
      const auto value =
          static_cast<std::uint8_t>((HexValue(text[i + 1]) << 4) | HexValue(text[i + 2]));
      const std::string_view escape = text.substr(i, 3);
      // A host may escape only non-ASCII bytes, except "%25" that starts an IPv6 zone.
      if (part == UrlPart::kHost && value < 0x80 && escape != "%25") {
        return Fail("invalid URL escape " + Quote(escape));
      }
      // In a zone, escapes may only stand for bytes that could be written directly.
      if (part == UrlPart::kZone && escape != "%25" && value != ' ' &&
          ShouldEscapeInUrl(static_cast<char>(value), UrlPart::kHost)) {
        return Fail("invalid URL escape " + Quote(escape));
      }
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    if ((part == UrlPart::kHost || part == UrlPart::kZone) && static_cast<std::uint8_t>(c) < 0x80 &&
        ShouldEscapeInUrl(c, part)) {
      return Fail("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Whether `text` is already acceptable as the escaped form of `part` (RFC 3986 pchar, plus the
// brackets browsers leave alone).
bool IsValidEncodedUrlPart(std::string_view text, UrlPart part) {
  return std::ranges::all_of(
      text, [part](char c) { return In(kValidEncodedExtras, c) || !ShouldEscapeInUrl(c, part); });
}

}  // namespace quenlith::text
