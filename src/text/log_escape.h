#pragma once

#include <string>
#include <string_view>

namespace quenlith::text {

/// `value` with its control characters escaped so that it cannot break or forge a log line:
/// line feed as \n, carriage return as \r, tab as \t, other C0 controls and DEL as \xNN
/// (lower-case hex). Every other byte, non-ASCII included, is kept, so ordinary values come
/// back unchanged.
std::string EscapeForLog(std::string_view value);

/// True when EscapeForLog would change `value`.
bool NeedsLogEscape(std::string_view value);

}  // namespace quenlith::text
