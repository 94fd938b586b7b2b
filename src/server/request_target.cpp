/*
 * Strips any scheme and authority from a request target, then splits at the first "?" before
 * decoding the path, so an escaped "%3F" stays in the path.
 */
#include "server/request_target.h"

#include "text/ascii.h"
#include "text/percent_decode.h"

namespace quenlith::server {

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target == "*") {
    return RequestTarget{"*", ""};
  }
  std::string_view rest = target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (text::StartsWithIgnoringAsciiCase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      const auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
      break;
    }
  }
  // A leading "?" passes, giving an empty path; "h:80" fails.
  if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) {
    return Fail("invalid request target");
  }
  RequestTarget out;
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto path = text::PercentDecode(rest);
  if (!path) {
    return Fail("invalid URL escape");
  }
  out.path = std::move(*path);
  return out;
}

}  // namespace quenlith::server
