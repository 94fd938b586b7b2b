// The query parser against a plain reference of its rules: pieces at "&", pieces with ";" or a
// bad escape dropped, the first "=" splits, "+" is a blank and "%XX" a byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query_parser.h"
#include "text/ascii.h"

namespace {

using quenlith::text::HexValue;
using quenlith::text::IsHexDigit;

// One bad escape discards the whole text: a%4 gives nullopt, because both digits must lie inside
// it.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else if (i + 2 < text.size() && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Steps over both digits, so a decoded percent sign is not read again: %2541 becomes %41,
      // not A.
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Reference(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    // Tested before decoding, so an escaped semicolon, %3B, is kept.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t eq = piece.find('=');
    // Without an equals sign eq is npos and the whole piece is the name, with an empty value; =b
    // gives an empty name and is kept too.
    auto name = Decode(piece.substr(0, eq));
    auto value = Decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (name && value) pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto values = quenlith::http::ParseQuery(query);
  const auto expected = Reference(query);
  // Repeated names count separately: a=1&a=2 must give a size of 2.
  if (values.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The first occurrence of each name wins.
    std::size_t first = 0;
    while (expected[first].first != expected[i].first) ++first;
    // The scan above stops at i at the latest, since that entry matches itself. For a=1&a=2 both
    // rounds look up a and expect 1.
    auto found = values.First(expected[i].first);
    if (!found || *found != expected[first].second) std::abort();
  }
  return 0;
}
