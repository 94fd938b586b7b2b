/*
 * Finds the authority between "://" and the next "/", "?" or "#", then masks what follows the
 * first colon of the user information before its "@". An address that lacks one of these marks
 * comes back as it was.
 */
#include "text/url_password.h"

namespace quenlith::text {
namespace {

constexpr std::string_view kMask = "****";

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view authority_text =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  // The last "@" ends the user information: a password may hold an "@" of its own.
  const std::size_t at = authority_text.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t colon = authority_text.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string masked(url.substr(0, authority + colon + 1));
  masked += kMask;
  masked += url.substr(authority + at);
  return masked;
}

}  // namespace quenlith::text
