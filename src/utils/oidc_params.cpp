#include "utils/oidc_params.h"

#include <utility>
#include <vector>

#include "text/ascii.h"
#include "text/form_encoding.h"
#include "text/url.h"

namespace quenlith::utils {
namespace {

constexpr std::string_view kResponseType = "code";
constexpr std::string_view kResponseMode = "query";
constexpr std::string_view kChallengeMethod = "S256";

std::string EncodeParams(const oidcParams& params) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"response_type", params.response_type},
      {"client_id", params.client_id},
      {"redirect_uri", params.redirect_uri},
      {"scope", params.scope},
      {"state", params.state},
      {"response_mode", params.response_mode},
      {"code_challenge", params.code_challenge},
      {"code_challenge_method", params.code_challenge_method},
  };
  if (!params.nonce.empty()) fields.emplace_back("nonce", params.nonce);
  return text::EncodeForm(std::move(fields));
}

}  // namespace

oidcParams BuildOIDCParams(std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view code_challenge) {
  return oidcParams{
      .response_type = std::string(kResponseType),
      .client_id = std::string(client_id),
      .redirect_uri = std::string(redirect_uri),
      .scope = std::string(kDefaultScope),
      .state = std::string(state),
      .response_mode = std::string(kResponseMode),
      .code_challenge = std::string(code_challenge),
      .code_challenge_method = std::string(kChallengeMethod),
  };
}

std::string BuildOIDCRequestURL(std::string_view base_url, const oidcParams& params) {
  std::string query = EncodeParams(params);
  auto base = text::ParseUrl(base_url);
  if (!base) {
    // Nothing to join to; the link still carries the parameters and the login goes on.
    return "?" + query;
  }
  text::Url url = text::JoinUrlPath(*base, kAuthorizationPage);
  url.scheme = text::AsciiLowered(url.scheme);
  // Parameters written after a "#" would never reach the provider, so the fragment goes, and a
  // query of the base URL is kept in front of ours.
  url.fragment.clear();
  url.raw_fragment.clear();
  if (!url.raw_query.empty() && !url.raw_query.ends_with('&')) {
    url.raw_query.push_back('&');
  }
  url.raw_query += query;
  url.force_query = false;
  return url.String();
}

}  // namespace quenlith::utils
