#include "text/form_encoding.h"

#include <algorithm>
#include <cstdint>

#include "text/ascii.h"

namespace quenlith::text {
namespace {

bool IsUnreserved(char c) {
  return IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto byte = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0x0F]);
    }
  }
}

}  // namespace

std::string FormEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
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
    AppendEscaped(out, name);
    out.push_back('=');
    AppendEscaped(out, value);
  }
  return out;
}

}  // namespace quenlith::text
