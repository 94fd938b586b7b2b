#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlith::text {

/// One step of UTF-8 decoding.
struct DecodedCodePoint {
  char32_t code_point;  // the character; meaningless when !valid
  std::size_t width;    // bytes consumed: 1 to 4, always 1 when !valid
  bool valid;           // false: the first byte does not start a well-formed sequence
};

/// Decodes the character at the start of `bytes`, which must not be empty. Overlong forms,
/// surrogates, values above U+10FFFF and cut-short sequences are invalid; an invalid start
/// consumes one byte, so decoding always moves on.
DecodedCodePoint DecodeCodePoint(std::string_view bytes);

/// Number of code points in `bytes`, each byte that is not valid UTF-8 counting as one.
std::size_t CountCodePoints(std::string_view bytes);

/// True for letters, marks, numbers, punctuation, symbols and the ASCII blank; false for
/// other spaces, control and format characters, surrogates, private use and unassigned.
bool IsPrint(char32_t code_point);

/// `text` in double quotes: " and \ as \" and \\, other printable code points (IsPrint) as they
/// are, the short escapes \a \b \f \n \r \t \v, other ASCII controls as \xNN, other unprintable
/// code points as \uNNNN or \UNNNNNNNN, bytes that are not valid UTF-8 as \xNN; lower-case hex
/// digits.
std::string Quote(std::string_view text);

/// Appends Quote(text) to `out` without a temporary.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace quenlith::text
