#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::records {

/// The record of one login attempt; handled as a value.
struct OidcRequest {
  std::string Url;             // NOLINT(readability-identifier-naming): the record's given names
  std::string State;           // NOLINT(readability-identifier-naming)
  std::string CodeVerifier;    // NOLINT(readability-identifier-naming)
  std::string ClientID;        // NOLINT(readability-identifier-naming)
  bool Authenticated = false;  // NOLINT(readability-identifier-naming)
  // Identity verification only; all empty while it is off.
  std::string Nonce{};  // NOLINT(readability-identifier-naming): sent with the authorization
  std::string RequestedUser{};  // NOLINT(readability-identifier-naming): the caller's `user`
  std::string Refused{};  // NOLINT(readability-identifier-naming): why the last callback failed
  std::string Subject{};  // NOLINT(readability-identifier-naming): `sub` of the signed-in user
  std::string IdentityUser{};  // NOLINT(readability-identifier-naming): the identity claim's value
  // With OIDC_GROUPS_CLAIM: whether the answer lists groups, and the signed-in user's groups.
  bool GroupsReported = false;        // NOLINT(readability-identifier-naming)
  std::vector<std::string> Groups{};  // NOLINT(readability-identifier-naming)
  // Device sign-ins only; empty and 0 for a browser's.
  std::string Flow{};  // NOLINT(readability-identifier-naming): kDeviceFlow, or empty
  // NOLINTNEXTLINE(readability-identifier-naming): seconds the next save lives; 0: the store's own
  std::int64_t LifetimeSeconds = 0;

  friend bool operator==(const OidcRequest&, const OidcRequest&) = default;
};

/// `Flow` of an attempt that follows the device authorization grant.
inline constexpr std::string_view kDeviceFlow = "device";

/// True when `request` follows the browser flow, the default: it has an authorization URL to send
/// a browser to and a code to redeem with its verifier. Any other flow's attempt has neither.
inline bool IsBrowserAttempt(const OidcRequest& request) { return request.Flow.empty(); }

/// A pending (not authenticated) record of the given authorization URL, state, code verifier
/// and client identifier.
OidcRequest NewOidcRequest(std::string url, std::string state, std::string code_verifier,
                           std::string client_id);

/// True when `Url`, `State` and `CodeVerifier` are all non-empty (a device attempt has no code
/// verifier).
bool validOidcRequest(const OidcRequest& request);  // NOLINT(readability-identifier-naming)

/// The identity provider's base address: lower-cased scheme, "://", host (with port) and, when
/// the decoded path has a "/", "/" and the path's first segment. Empty text when `Url` cannot be
/// parsed. User information, query and fragment are left out.
std::string GetBaseURI(const OidcRequest& request);

/// "{Url:... State:... ClientID:... Authenticated:true|false}"; the code verifier never shows.
std::string FormatRecord(const OidcRequest& request);

}  // namespace quenlith::records
