#pragma once

#include <string>
#include <string_view>

// ASCII character classes and case rules. Protocol texts (schemes, header names, host names,
// hex digits) are ASCII, and none of them may depend on the process locale.
namespace quenlith::text {

constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

/// True for '0' to '9'.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

/// True for 'A' to 'Z'.
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

/// True for 'A' to 'Z' and 'a' to 'z'.
constexpr bool IsAsciiLetter(char c) { return IsAsciiUpper(c) || (c >= 'a' && c <= 'z'); }

/// True for an ASCII letter or digit.
constexpr bool IsAsciiAlphanumeric(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

/// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// True for a hexadecimal digit of either case.
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

/// `c` with 'A' to 'Z' turned into 'a' to 'z'; every other byte unchanged.
constexpr char AsciiLower(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with every ASCII upper-case letter made lower-case.
inline std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

/// True when `a` and `b` are equal but for the case of ASCII letters.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

/// True when `text` begins with `prefix`, but for the case of ASCII letters.
constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

/// `text` without the spaces and tabs at either end (the optional white space of HTTP fields).
constexpr std::string_view TrimSpacesAndTabs(std::string_view text) {
  constexpr std::string_view kSpaceAndTab = " \t";
  const auto first = text.find_first_not_of(kSpaceAndTab);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaceAndTab) - first + 1);
}

/// `text` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
/// return) at either end.
constexpr std::string_view TrimAsciiWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

}  // namespace quenlith::text
