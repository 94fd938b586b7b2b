#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlith::text {

/// One step of UTF-8 decoding.
struct DecodedRune {
  char32_t rune;      // the character; meaningless when !valid
  std::size_t width;  // bytes consumed: 1 to 4, always 1 when !valid
  bool valid;         // false: the first byte does not start a well-formed sequence
};

/// Decodes the character at the start of `bytes`, which must not be empty. Overlong forms,
/// surrogates, values above U+10FFFF and cut-short sequences are invalid; an invalid start
/// consumes one byte, so decoding always moves on.
DecodedRune DecodeRune(std::string_view bytes);

/// Number of characters in `bytes`, each byte that is not valid UTF-8 counting as one.
std::size_t CountRunes(std::string_view bytes);

/// True for letters, marks, numbers, punctuation, symbols and the ASCII blank; false for
/// other spaces, control and format characters, surrogates, private use and unassigned.
bool IsPrint(char32_t rune);

/// `text` in double quotes, escaped as Go's strconv.Quote does: \" and \\, the short escapes
/// \a \b \f \n \r \t \v, other ASCII controls as \xNN, other non-printable characters as
/// \uNNNN or \UNNNNNNNN, bytes that are not valid UTF-8 as \xNN; lower-case hex digits.
std::string Quote(std::string_view text);

/// Appends Quote(text) to `out` without a temporary.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace quenlith::text
