/*
 * Decodes percent escapes in a single pass over the text, so a "%" that comes out of an escape is
 * not read again: "%2541" gives "%41".
 */
#include "text/percent_decode.h"

#include "text/ascii.h"

namespace quenlith::text {

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Keeps both digit reads below in bounds.
    if (text.size() - i < 3) {
      return std::nullopt;
    }
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace quenlith::text
