/*
 * Builds the record of a login attempt, checks that it is complete, and derives two texts from it:
 * the provider's base address and a printable summary. The functions keep no state and work only
 * on the record they are given.
 */
#include "records/oidc_request.h"

#include <fmt/format.h>

#include <utility>

#include "text/ascii.h"
#include "text/url.h"

namespace quenlith::records {

OidcRequest NewOidcRequest(std::string url, std::string state, std::string code_verifier,
                           std::string client_id) {
  return OidcRequest{
      .Url = std::move(url),
      .State = std::move(state),
      .CodeVerifier = std::move(code_verifier),
      .ClientID = std::move(client_id),
      .Authenticated = false,
  };
}

bool validOidcRequest(const OidcRequest& request) {
  return !request.Url.empty() && !request.State.empty() &&
         (!request.CodeVerifier.empty() || !IsBrowserAttempt(request));
}

std::string GetBaseURI(const OidcRequest& request) {
  auto url = text::ParseUrl(request.Url);
  if (!url) {
    return {};
  }
  std::string base = text::AsciiLowered(url->scheme) + "://" + url->host;
  // The piece between the first and second "/" of the path: for the stored addresses, whose
  // path starts with "/", that is the first segment (the provider's site).
  const std::string_view path = url->path;
  // A path of "/tenant/authorize" adds "/tenant". Without a second "/", the inner find gives npos
  // and substr takes the rest, so a path of "/" adds just "/".
  if (const std::size_t first = path.find('/'); first != std::string_view::npos) {
    const std::string_view after = path.substr(first + 1);
    base.push_back('/');
    base += after.substr(0, after.find('/'));
  }
  return base;
}

std::string FormatRecord(const OidcRequest& request) {
  return fmt::format("{{Url:{} State:{} ClientID:{} Authenticated:{}}}", request.Url, request.State,
                     request.ClientID, request.Authenticated);
}

}  // namespace quenlith::records
