#include "text/form_encoding.h"

#include <algorithm>
#include <cstdint>

#include "text/ascii.h"

namespace quenlith::text {
namespace {

bool IsUnreserved(char c) {
  return IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

void AppendFormEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of bytes kept as they are go in one append; values are mostly such runs.
    std::size_t end = i;
    while (end < text.size() && IsUnreserved(text[end])) ++end;
    out.append(text, i, end - i);
    if (end == text.size()) return;
    const char c = text[end];
    if (c == ' ') {
      out.push_back('+');
    } else {
      const auto byte = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0x0F]);
    }
    i = end + 1;
  }
}

std::string FormEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendFormEscaped(out, text);
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  // Stable, so repeated names keep the order in which they were given.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) {
      out.push_back('&');
    }
    AppendFormEscaped(out, name);
    out.push_back('=');
    AppendFormEscaped(out, value);
  }
  return out;
}

}  // namespace quenlith::text
