/*
 * Turns a raw query string into decoded name and value pairs and looks values up by name.
 * ParseQuery cuts the query into pieces, and AppendDecoded writes the decoded name and then the
 * decoded value of a piece into one shared buffer. An entry records where both lie there by offset
 * and size, and First scans the entries in query order, returning a view into that buffer.
 */
#include "http/query_parser.h"

#include "text/ascii.h"

namespace quenlith::http {
namespace {

// Appends the decoded form of `encoded` to `out`; false (with `out` partly written) when a
// "%" is not followed by two hexadecimal digits.
bool AppendDecoded(std::string_view encoded, std::string& out) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // Since i is below the size, the subtraction cannot wrap. For "%4" it gives 2, so the digits
      // are not read past the end.
      if (encoded.size() - i < 3) {
        return false;
      }
      const int high = text::HexValue(encoded[i + 1]);
      const int low = text::HexValue(encoded[i + 2]);
      if (high < 0 || low < 0) {
        return false;
      }
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> QueryValues::First(std::string_view name) const {
  const std::string_view bytes = bytes_;
  for (const Entry& entry : entries_) {
    if (bytes.substr(entry.name_begin, entry.name_size) == name) {
      return bytes.substr(entry.value_begin, entry.value_size);
    }
  }
  return std::nullopt;
}

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  if (raw_query.empty()) {
    return values;
  }
  // Decoding never lengthens a text, so one reservation holds every name and value.
  values.bytes_.reserve(raw_query.size());
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) {
      continue;
    }
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);

    // Start of this piece's bytes, and the length to return to if decoding fails. "a=b+c&d=%41"
    // fills the buffer with "ab cdA" and yields the entries (0,1,1,3) and (4,1,5,1).
    const std::size_t mark = values.bytes_.size();
    QueryValues::Entry entry{};
    entry.name_begin = static_cast<std::uint32_t>(mark);
    const bool name_ok = AppendDecoded(name, values.bytes_);
    entry.name_size = static_cast<std::uint32_t>(values.bytes_.size() - mark);
    entry.value_begin = static_cast<std::uint32_t>(values.bytes_.size());
    const bool value_ok = name_ok && AppendDecoded(value, values.bytes_);
    if (!value_ok) {
      // A bad escape drops the whole piece.
      values.bytes_.resize(mark);
      continue;
    }
    entry.value_size = static_cast<std::uint32_t>(values.bytes_.size() - entry.value_begin);
    values.entries_.push_back(entry);
  }
  return values;
}

}  // namespace quenlith::http
