/*
 * Copies the text and lower-cases its first byte unless the second is an upper-case ASCII letter.
 */
#include "text/system_reason.h"

#include "text/ascii.h"

namespace quenlith::text {

std::string SystemReason(std::string_view system_text) {
  std::string reason(system_text);
  const bool opens_acronym = reason.size() >= 2 && IsAsciiUpper(reason[1]);
  if (!reason.empty() && !opens_acronym) reason[0] = AsciiLower(reason[0]);
  return reason;
}

}  // namespace quenlith::text
