/*
 * Appends a broken-down local time to the caller's string as zero-padded decimal fields; the two
 * public forms share the date and time helpers and differ only in the text between them.
 */
#include "logging/date_time.h"

namespace quenlith::logging {

namespace {

constexpr int kTmYearBase = 1900;

// Fills the digits from the right, so 7 at width 2 gives "07" and a value too long loses its
// leading digits. `value` must not be negative, and `width` at most 8.
void AppendDigits(std::string& out, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

void AppendDate(std::string& out, const std::tm& local) {
  AppendDigits(out, local.tm_year + kTmYearBase, 4);
  out.push_back('/');
  AppendDigits(out, local.tm_mon + 1, 2);
  out.push_back('/');
  AppendDigits(out, local.tm_mday, 2);
}

void AppendTime(std::string& out, const std::tm& local) {
  AppendDigits(out, local.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_sec, 2);
}

}  // namespace

void AppendDateTime(std::string& out, const std::tm& local) {
  AppendDate(out, local);
  out.push_back(' ');
  AppendTime(out, local);
}

void AppendDateDashTime(std::string& out, const std::tm& local) {
  AppendDate(out, local);
  out += " - ";
  AppendTime(out, local);
}

}  // namespace quenlith::logging
