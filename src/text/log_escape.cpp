#include "text/log_escape.h"

#include <algorithm>
#include <string_view>

#include "text/ascii.h"

namespace quenlith::text {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < kFirstPrintable || byte == kDelete;
}

}  // namespace

bool NeedsLogEscape(std::string_view value) {
  return std::any_of(value.begin(), value.end(), IsControl);
}

std::string EscapeForLog(std::string_view value) {
  // Almost every value is clean: find the first control byte and copy in one go up to it.
  const auto first = std::find_if(value.begin(), value.end(), IsControl);
  if (first == value.end()) {
    return std::string(value);
  }
  std::string out;
  out.reserve(value.size() + 8);
  out.append(value.begin(), first);
  for (auto it = first; it != value.end(); ++it) {
    const char c = *it;
    if (!IsControl(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out.push_back(kLowerHexDigits[byte >> 4]);
        out.push_back(kLowerHexDigits[byte & 0xF]);
      }
    }
  }
  return out;
}

}  // namespace quenlith::text
