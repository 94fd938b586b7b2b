#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/optional_settings.h"
#include "config/settings_snapshot.h"
#include "identity/sign_in_rules.h"

namespace quenlith::identity {

/// What the optional settings of groups and step-up sign-in ask for. All empty when none is set.
struct SignInSettings {
  /// OIDC_GROUPS_CLAIM: the claim that lists the groups; empty: groups are neither read nor
  /// reported.
  std::string groups_claim{};
  /// OIDC_REQUIRED_GROUPS, OIDC_MAX_AGE and OIDC_ACR_VALUES as rules for each sign-in.
  SignInRules rules{};
  // The authorization request's step-up parameters, each empty when unset.
  std::string max_age{};     ///< OIDC_MAX_AGE in decimal
  std::string acr_values{};  ///< OIDC_ACR_VALUES joined by single blanks
  std::string prompt{};      ///< OIDC_PROMPT joined by single blanks

  friend bool operator==(const SignInSettings&, const SignInSettings&) = default;
};

/// Reads OIDC_GROUPS_CLAIM, OIDC_REQUIRED_GROUPS, OIDC_MAX_AGE, OIDC_ACR_VALUES and OIDC_PROMPT.
/// `issuer` is OIDC_ISSUER, empty when unset. Fails with a line for the log, naming the
/// setting, when a value cannot work: a claim path with blanks, control characters or an empty
/// name; a list of names that names none or a group name over kLongestGroup bytes; a max age
/// that is not a whole number of seconds (0 to 4294967295); an acr value or prompt with a quote
/// or backslash; a prompt other than login, consent or select_account (none, in particular,
/// cannot work for a sign-in that needs a person). Fails too, naming both settings, when
/// OIDC_REQUIRED_GROUPS is set without OIDC_GROUPS_CLAIM, or any of them without an issuer.
[[nodiscard]] Result<SignInSettings> ReadSignInSettings(const config::SettingsSnapshot& settings,
                                                        std::string_view issuer);

/// The five settings of ReadSignInSettings, in its order.
config::FeatureSettings SignInOptionalSettings();

}  // namespace quenlith::identity
