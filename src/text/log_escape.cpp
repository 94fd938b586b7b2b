#include "text/log_escape.h"

#include <string_view>

#include "text/ascii.h"

namespace quenlith::text {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstNonAscii = 0x80;
constexpr unsigned char kC1Lead = 0xC2;        // lead byte of U+0080 to U+00BF
constexpr unsigned char kLastC1Second = 0x9F;  // U+009F is the last C1 control
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;

unsigned char Byte(std::string_view value, std::size_t i) {
  return static_cast<unsigned char>(value[i]);
}

// The length of the valid UTF-8 sequence at `i` (RFC 3629 section 4), or 0 when the byte there
// does not start one.
std::size_t Utf8SequenceLength(std::string_view value, std::size_t i) {
  const unsigned char lead = Byte(value, i);
  std::size_t length = 0;
  unsigned char low = kContinuationLow;  // bounds of the second byte
  unsigned char high = kContinuationHigh;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > value.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = Byte(value, i + k);
    if (next < (k == 1 ? low : kContinuationLow) || next > (k == 1 ? high : kContinuationHigh)) {
      return 0;
    }
  }
  return length;
}

// How many bytes at `i` are kept as they are; 0 when the byte at `i` is escaped. A C1 control
// escapes both of its bytes: the first here, the second as a lone continuation byte.
std::size_t KeptAt(std::string_view value, std::size_t i) {
  const unsigned char byte = Byte(value, i);
  if (byte < kFirstNonAscii) {
    return byte < kFirstPrintable || byte == kDelete ? 0 : 1;
  }
  const std::size_t length = Utf8SequenceLength(value, i);
  if (length == 2 && byte == kC1Lead && Byte(value, i + 1) <= kLastC1Second) return 0;
  return length;
}

std::size_t FirstToEscape(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    // Printable ASCII, nearly every byte of a log value, is kept without a closer look.
    const unsigned char byte = Byte(value, i);
    if (byte >= kFirstPrintable && byte < kDelete) {
      ++i;
      continue;
    }
    const std::size_t kept = KeptAt(value, i);
    if (kept == 0) return i;
    i += kept;
  }
  return std::string_view::npos;
}

void AppendEscapedByte(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      out.push_back(kLowerHexDigits[byte >> 4]);
      out.push_back(kLowerHexDigits[byte & 0xF]);
  }
}

}  // namespace

bool NeedsLogEscape(std::string_view value) {
  return FirstToEscape(value) != std::string_view::npos;
}

std::string EscapeForLog(std::string_view value) {
  // Almost every value is clean: find the first byte to escape and copy in one go up to it.
  std::size_t i = FirstToEscape(value);
  if (i == std::string_view::npos) {
    return std::string(value);
  }
  std::string out;
  out.reserve(value.size() + 8);
  out.append(value.substr(0, i));
  while (i < value.size()) {
    const std::size_t kept = KeptAt(value, i);
    if (kept == 0) {
      AppendEscapedByte(out, Byte(value, i));
      ++i;
    } else {
      out.append(value.substr(i, kept));
      i += kept;
    }
  }
  return out;
}

std::string TakeEscapedForLog(std::string value) {
  if (!NeedsLogEscape(value)) {
    return value;
  }
  return EscapeForLog(value);
}

std::string_view ForLog(std::string_view value, std::string& storage) {
  if (!NeedsLogEscape(value)) {
    return value;
  }
  storage = EscapeForLog(value);
  return storage;
}

}  // namespace quenlith::text
