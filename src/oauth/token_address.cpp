#include "oauth/token_address.h"

#include "text/ascii.h"
#include "text/url.h"

namespace quenlith::oauth {
namespace {

// A "%" that starts no escape would make the whole joined path invalid; as "%25" it stays a
// literal percent sign of the setting.
std::string EscapeStrayPercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '%' && (i + 2 >= text.size() || !text::IsHexDigit(text[i + 1]) ||
                           !text::IsHexDigit(text[i + 2]))) {
      out += "25";
    }
  }
  return out;
}

}  // namespace

std::string TokenAddress(std::string_view base_uri, std::string_view endpoint) {
  auto base = text::ParseUrl(base_uri);
  if (!base) {
    return {};
  }
  text::Url url = text::JoinUrlPath(*base, EscapeStrayPercent(endpoint));
  url.scheme = text::AsciiLowered(url.scheme);
  return url.String();
}

}  // namespace quenlith::oauth
