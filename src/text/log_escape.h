#pragma once

#include <string>
#include <string_view>

namespace quenlith::text {

/// `value` with everything escaped that could break or forge a log line or steer a terminal:
/// line feed as \n, carriage return as \r, tab as \t, and as \xNN (lower-case hex, one per
/// byte) the other C0 controls, DEL, the C1 controls U+0080 to U+009F (bytes C2 80 to C2 9F)
/// and every byte that is not part of valid UTF-8 (a lone 0x80 to 0x9F among them). Valid
/// UTF-8 text otherwise is kept, so ordinary values come back unchanged.
std::string EscapeForLog(std::string_view value);

/// EscapeForLog(value) without a copy for the usual value that needs no escape: `value` itself,
/// or its escaped form put into `storage`.
std::string_view ForLog(std::string_view value, std::string& storage);

/// EscapeForLog(value) for a text the caller gives away: `value` itself, not a copy, when it
/// needs no escape.
std::string TakeEscapedForLog(std::string value);

/// True when EscapeForLog would change `value`.
bool NeedsLogEscape(std::string_view value);

}  // namespace quenlith::text
