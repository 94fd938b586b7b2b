#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/optional_settings.h"
#include "config/settings_snapshot.h"
#include "identity/sign_in_settings.h"

namespace quenlith::identity {

/// How the identity claim is compared with the user the caller named.
enum class UserMatch {
  kExact,
  kCasefold,  // ASCII letters compared without case
};

/// Identity verification as the optional settings ask for it.
struct IdentitySettings {
  /// OIDC_ISSUER: the provider's issuer identifier, compared exactly.
  std::string issuer;
  /// The authorization request's scope: "openid", the default scope, then OIDC_EXTRA_SCOPES
  /// or, when that is unset, the scope of the user claim (ScopeForClaim); duplicates removed.
  std::string scope;
  /// OIDC_USER_CLAIM: the claim that names the user ("preferred_username" by default).
  std::string user_claim;
  /// OIDC_USER_MATCH.
  UserMatch user_match = UserMatch::kExact;
  /// The groups to read, the rules of each sign-in and the step-up parameters.
  SignInSettings sign_in{};
};

/// The settings when OIDC_ISSUER is set, nullopt when it is not. Fails with a line for the log
/// when any of the four settings has a value that cannot work (checked even without
/// OIDC_ISSUER, so a mistake shows at once): an issuer that is not an http or https URL with a
/// host and without user, query or fragment; a scope that is not a valid scope token; a claim
/// name with blanks or control characters; a match other than "exact" or "casefold"; and as
/// ReadSignInSettings fails.
[[nodiscard]] Result<std::optional<IdentitySettings>> ReadIdentitySettings(
    const config::SettingsSnapshot& settings);

/// OIDC_ISSUER, OIDC_EXTRA_SCOPES, OIDC_USER_CLAIM and OIDC_USER_MATCH, then those of
/// SignInOptionalSettings, in this order.
config::FeatureSettings OptionalSettings();

/// The standard scope that makes a provider release the claim `claim` (OpenID Connect Core 1.0,
/// section 5.4): "profile" for preferred_username, name, nickname and the other profile claims,
/// "email", "address" or "phone" for theirs; empty for "sub" (always present) and for a claim
/// no standard scope names.
std::string_view ScopeForClaim(std::string_view claim);

/// The blank-separated scope tokens of `lists`, in order, each once, joined by single blanks.
std::string JoinScopes(std::initializer_list<std::string_view> lists);

/// Whether the identity claim `claim` names the user `requested`.
bool UserMatches(std::string_view claim, std::string_view requested, UserMatch match);

/// The address of the provider's discovery document: the issuer without a final "/", then
/// "/.well-known/openid-configuration".
std::string DiscoveryAddress(std::string_view issuer);

}  // namespace quenlith::identity
