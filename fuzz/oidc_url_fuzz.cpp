// The authorization URL builder and GetBaseURI on arbitrary provider URLs: never a crash, and
// the authorization parameters always end the URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth/oidc_params.h"
#include "records/oidc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto params = quenlith::oauth::BuildOIDCParams("client", "https://svc.example/callback",
                                                       "state-value", "challenge-value");
  // Encoded the way the builder does: names in ascending order, form-escaped.
  constexpr std::string_view kParameters =
      "client_id=client&code_challenge=challenge-value&code_challenge_method=S256"
      "&redirect_uri=https%3A%2F%2Fsvc.example%2Fcallback&response_mode=query"
      "&response_type=code&scope=read+write&state=state-value";
  const std::string authorization = quenlith::oauth::BuildOIDCRequestURL(url, params);
  if (!authorization.ends_with(kParameters)) std::abort();

  quenlith::records::OidcRequest record;
  record.Url = std::string(url);
  const std::string base = quenlith::records::GetBaseURI(record);
  if (!base.empty() && base.find("://") == std::string::npos) std::abort();
  // The builder's own output is a URL the base finder must take without harm as well.
  record.Url = authorization;
  (void)quenlith::records::GetBaseURI(record);
  return 0;
}
