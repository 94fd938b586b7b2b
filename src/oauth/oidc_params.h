#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlith::oauth {

/// The parameters of one authorization request; each field's name is its parameter name.
struct oidcParams {  // NOLINT(readability-identifier-naming): the protocol's given name
  std::string response_type;
  std::string client_id;
  std::string redirect_uri;
  std::string scope;
  std::string state;
  std::string response_mode;
  std::string code_challenge;
  std::string code_challenge_method;
  /// Sent only when not empty (identity verification): the ninth parameter.
  std::string nonce{};
  // Step-up sign-in: each sent only when not empty, after all the others, in this order.
  std::string max_age{};
  std::string acr_values{};
  std::string prompt{};
};

/// The names of the parameters that sign-in settings may add after the fixed ones, in the
/// order they are written: "max_age", "acr_values", "prompt".
std::span<const std::string_view> StepUpParameterNames();

/// Whether `token` may stand in a space-separated list such as a scope or ACR values
/// (RFC 6749 section 3.3): one or more printable ASCII characters other than space, quote and
/// backslash.
bool IsScopeToken(std::string_view token);

/// The page of the identity provider that receives the authorization request.
inline constexpr std::string_view kAuthorizationPage = "Tarvesk.aspx";

/// The scope every authorization request asks for.
inline constexpr std::string_view kDefaultScope = "read write";

/// The parameters of an authorization request with the given values and the fixed ones:
/// response_type "code", scope "read write", response_mode "query", method "S256"; no nonce.
oidcParams BuildOIDCParams(std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state, std::string_view code_challenge);

/// The authorization URL: `base_url` with "Tarvesk.aspx" joined to its path (percent-escapes
/// kept as written, the result cleaned), its scheme lower-cased, its user information, host and
/// port kept, then "?" and the parameters (the nonce only when set) form-escaped in ascending
/// name order, then those of StepUpParameterNames that are set, in that order. Never fails:
/// - a base URL that cannot be parsed gives "?" followed by the parameters;
/// - a base URL with a query keeps it, and the parameters follow it after "&";
/// - a fragment of the base URL is dropped, so the parameters always reach the provider.
std::string BuildOIDCRequestURL(std::string_view base_url, const oidcParams& params);

/// The first name in the query of `base_url` that names a parameter the authorization request
/// sets itself: one of oidcParams (nonce included, sent or not), or one of `added`, the names an
/// optional setting adds. Names compare after form-decoding and without regard to ASCII letter
/// case, and both "&" and ";" separate parameters, since providers differ there. Nullopt when
/// there is none, or when `base_url` cannot be parsed (its query is not sent then).
std::optional<std::string> ServiceParameterInQuery(std::string_view base_url,
                                                   std::span<const std::string_view> added = {});

}  // namespace quenlith::oauth
