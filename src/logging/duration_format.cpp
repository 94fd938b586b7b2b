#include "logging/duration_format.h"

#include <array>
#include <cstdint>

namespace quenlith::logging {
namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t kMicrosecond = 1'000;
constexpr std::uint64_t kMillisecond = 1'000'000;
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr int kMicroDigits = 3;
constexpr int kMilliDigits = 6;
constexpr int kSecondDigits = 9;
constexpr std::uint64_t kSixty = 60;
// Room for the longest text: "-2562047h47m16.854775808s".
constexpr std::size_t kBufferSize = 32;

// Writes the fraction of `value` below 10^digits into the end of buf[0, end), without trailing
// zeros and with the point only when a digit is left; gives the new end and leaves the integer
// part in `value`.
std::size_t WriteFraction(char* buf, std::size_t end, std::uint64_t& value, int digits) {
  bool printed = false;
  for (int i = 0; i < digits; ++i) {
    const auto digit = static_cast<char>(value % 10);
    printed = printed || digit != 0;
    if (printed) {
      buf[--end] = static_cast<char>('0' + digit);
    }
    value /= 10;
  }
  if (printed) {
    buf[--end] = '.';
  }
  return end;
}

// Writes `value` in decimal into the end of buf[0, end); gives the new end.
std::size_t WriteInteger(char* buf, std::size_t end, std::uint64_t value) {
  if (value == 0) {
    buf[--end] = '0';
    return end;
  }
  while (value > 0) {
    buf[--end] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

}  // namespace

std::string FormatDuration(nanoseconds duration) {
  if (duration > std::chrono::minutes(1)) {
    // Past a minute the fraction of a second only adds noise.
    duration = std::chrono::duration_cast<std::chrono::seconds>(duration);
  }
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Through unsigned arithmetic so that the most negative value has a magnitude too.
  std::uint64_t value =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);

  std::array<char, kBufferSize> storage{};
  char* const buf = storage.data();
  std::size_t end = kBufferSize;
  if (value < kSecond) {
    if (value == 0) {
      return "0s";
    }
    int digits = 0;
    buf[--end] = 's';
    if (value < kMicrosecond) {
      buf[--end] = 'n';
    } else if (value < kMillisecond) {
      // The micro sign U+00B5 in UTF-8.
      buf[--end] = '\xb5';
      buf[--end] = '\xc2';
      digits = kMicroDigits;
    } else {
      buf[--end] = 'm';
      digits = kMilliDigits;
    }
    end = WriteFraction(buf, end, value, digits);
    end = WriteInteger(buf, end, value);
  } else {
    buf[--end] = 's';
    end = WriteFraction(buf, end, value, kSecondDigits);
    end = WriteInteger(buf, end, value % kSixty);
    value /= kSixty;
    if (value > 0) {
      buf[--end] = 'm';
      end = WriteInteger(buf, end, value % kSixty);
      value /= kSixty;
      if (value > 0) {
        buf[--end] = 'h';
        end = WriteInteger(buf, end, value);
      }
    }
  }
  if (negative) {
    buf[--end] = '-';
  }
  return {buf + end, kBufferSize - end};
}

}  // namespace quenlith::logging
