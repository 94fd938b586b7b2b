#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::identity {

struct Identity;

/// Who may sign in, and how recently and how strongly, beyond a verified identity.
struct SignInRules {
  /// OIDC_REQUIRED_GROUPS: a sign-in needs at least one of them; empty: no group is needed.
  std::vector<std::string> required_groups{};
  /// OIDC_MAX_AGE: the oldest the user's authentication at the provider may be.
  std::optional<std::chrono::seconds> max_age{};
  /// OIDC_ACR_VALUES: the token's `acr` must be one of them; empty: any or none.
  std::vector<std::string> acr_values{};

  friend bool operator==(const SignInRules&, const SignInRules&) = default;
};

/// How far the provider's clock may be ahead of ours when `auth_time` is checked.
inline constexpr std::chrono::seconds kAuthTimeLeeway{60};

/// Why the verified sign-in of `identity` is refused under `rules` at `now`, in the words the
/// caller sees; nullopt when it is allowed. The first that applies, in this order: a groups
/// claim past its bounds ("too many groups", "group name too long"); with a max_age, an
/// `auth_time` missing or older than max_age and the leeway ("sign-in too old") or later than
/// now and the leeway ("sign-in time in the future"); with acr
/// values, an `acr` missing or not among them ("authentication level not met"); with required
/// groups, groups the provider moved out of the token ("groups not in the token") or none of
/// them among the user's ("not in a required group"). Names compare exactly.
std::optional<std::string_view> RuleRefusal(const Identity& identity, const SignInRules& rules,
                                            std::chrono::system_clock::time_point now);

}  // namespace quenlith::identity
