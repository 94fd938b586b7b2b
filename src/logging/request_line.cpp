/*
 * Builds the log text of one finished request: a line of fixed-width columns, then one numbered
 * line for each error. Short columns are padded and long ones are never cut, so an oversized value
 * shifts the rest of its line. The method and the errors go through log escaping and the path
 * through quoting, since their text can come from outside.
 */
#include "logging/request_line.h"

#include <array>
#include <charconv>

#include "logging/duration_format.h"
#include "text/log_escape.h"
#include "text/quote.h"

namespace quenlith::logging {
namespace {

constexpr std::string_view kTag = "[QLS] ";
constexpr std::string_view kSeparator = " | ";
constexpr std::size_t kStatusWidth = 3;
constexpr std::size_t kLatencyWidth = 13;
constexpr std::size_t kClientWidth = 15;
constexpr std::size_t kMethodWidth = 7;
constexpr int kYearBase = 1900;
// Room for everything but the variable texts.
constexpr std::size_t kFixedSize = 96;
// Holds the 11 characters of the longest int, so std::to_chars cannot run out of room and its
// error needs no check.
constexpr std::size_t kIntDigits = 12;  // "-2147483648"

// `value` in decimal, padded with leading zeros to `width` digits.
void AppendDigits(std::string& out, int value, int width) {
  std::array<char, kIntDigits> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  // A minus sign counts towards the length, so -5 at width 3 would read "0-5".
  const auto length = static_cast<int>(end - digits.data());
  if (length < width) {
    out.append(static_cast<std::size_t>(width - length), '0');
  }
  out.append(digits.data(), end);
}

// The width counts code points, not bytes: "12.345µs" takes 9 bytes but counts as 8, so a column
// of 13 gets 5 blanks.
void PadLeft(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t length = text::CountCodePoints(text);
  if (length < width) {
    out.append(width - length, ' ');
  }
  out += text;
}

void PadRight(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t length = text::CountCodePoints(text);
  if (length < width) {
    out.append(width - length, ' ');
  }
}

}  // namespace

std::string FormatRequestLine(const RequestLineFields& fields) {
  const std::string latency = FormatDuration(fields.latency);
  std::string status;
  // Width 1 adds no zeros; PadLeft later fills the column with blanks.
  AppendDigits(status, fields.status, 1);
  // The method is the client's text; a clean one (the normal case) is used as it is.
  std::string escaped_method;
  // This view may point into `escaped_method`, which is therefore declared outside the branch and
  // must stay unchanged until the line is built.
  std::string_view method = fields.method;
  if (text::NeedsLogEscape(method)) {
    escaped_method = text::EscapeForLog(method);
    method = escaped_method;
  }

  std::string line;
  // Only a first estimate: quoting can lengthen the path and errors are not counted, so the string
  // may still grow.
  line.reserve(kFixedSize + fields.client_address.size() + method.size() + fields.path.size());
  line += kTag;
  const std::tm& t = fields.finish_time;
  AppendDigits(line, t.tm_year + kYearBase, 4);
  line.push_back('/');
  AppendDigits(line, t.tm_mon + 1, 2);
  line.push_back('/');
  AppendDigits(line, t.tm_mday, 2);
  line += " - ";
  AppendDigits(line, t.tm_hour, 2);
  line.push_back(':');
  AppendDigits(line, t.tm_min, 2);
  line.push_back(':');
  AppendDigits(line, t.tm_sec, 2);
  line += kSeparator;
  PadLeft(line, status, kStatusWidth);
  line += kSeparator;
  PadLeft(line, latency, kLatencyWidth);
  line += kSeparator;
  PadLeft(line, fields.client_address, kClientWidth);
  line += kSeparator;
  PadRight(line, method, kMethodWidth);
  line += "  ";
  text::AppendQuoted(line, fields.path);
  line.push_back('\n');

  int number = 0;
  for (const std::string& error : fields.errors) {
    line += "Error #";
    // Numbers start at 01; from 100 on they simply take a third digit.
    AppendDigits(line, ++number, 2);
    line += ": ";
    line += text::EscapeForLog(error);
    line.push_back('\n');
  }
  return line;
}

}  // namespace quenlith::logging
