/*
 * Decides whether a verified identity may sign in, testing the rules in a fixed order and
 * returning the first refusal. The order matters to the code as well as to the caller, since later
 * tests rely on what earlier ones ruled out. The refusals are views of constants, so they stay
 * valid after the call.
 */
#include "identity/sign_in_rules.h"

#include <algorithm>

#include "identity/identity_check.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kTooMany = "too many groups";
constexpr std::string_view kTooLong = "group name too long";
constexpr std::string_view kTooOld = "sign-in too old";
constexpr std::string_view kInFuture = "sign-in time in the future";
constexpr std::string_view kLevelNotMet = "authentication level not met";
constexpr std::string_view kMovedOut = "groups not in the token";
constexpr std::string_view kNotInGroup = "not in a required group";

bool Among(std::string_view name, const std::vector<std::string>& names) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

std::optional<std::string_view> RuleRefusal(const Identity& identity, const SignInRules& rules,
                                            std::chrono::system_clock::time_point now) {
  using Found = GroupsClaim::Found;
  const Found found = identity.groups ? identity.groups->found : Found::kAbsent;
  // Past the bounds nothing can be reported faithfully, so even without required groups.
  if (found == Found::kTooMany) return kTooMany;
  if (found == Found::kTooLong) return kTooLong;
  if (rules.max_age) {
    // A missing time returns here, so the test below may read it. With a max_age of 300 s, a
    // sign-in 360 s old passes and one 361 s old is refused.
    if (!identity.auth_time || now - *identity.auth_time > *rules.max_age + kAuthTimeLeeway) {
      return kTooOld;
    }
    // A time ahead of any clock skew would make every later sign-in look fresh.
    if (*identity.auth_time - now > kAuthTimeLeeway) return kInFuture;
  }
  if (!rules.acr_values.empty() && !Among(identity.acr, rules.acr_values)) return kLevelNotMet;
  if (rules.required_groups.empty()) return std::nullopt;
  if (found == Found::kMovedOut) return kMovedOut;
  if (found != Found::kListed) return kNotInGroup;
  // Reading `groups` needs no check here: kListed can only come from a claim that is present.
  const bool member = std::ranges::any_of(identity.groups->names, [&](const std::string& name) {
    return Among(name, rules.required_groups);
  });
  if (!member) return kNotInGroup;
  return std::nullopt;
}

}  // namespace quenlith::identity
