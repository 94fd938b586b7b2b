#include "utils/token_address.h"

#include <algorithm>

#include "text/url.h"

namespace quenlith::utils {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A "%" that starts no escape would make the whole joined path invalid; as "%25" it stays a
// literal percent sign of the setting.
std::string EscapeStrayPercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) {
      out += "25";
    }
  }
  return out;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string TokenAddress(std::string_view base_uri, std::string_view endpoint) {
  auto base = text::ParseUrl(base_uri);
  if (!base) {
    return {};
  }
  text::Url url = text::JoinUrlPath(*base, EscapeStrayPercent(endpoint));
  std::ranges::transform(url.scheme, url.scheme.begin(), LowerAscii);
  return url.String();
}

}  // namespace quenlith::utils
