#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quenlith::identity {

/// The most groups a sign-in reports, and the most bytes of one group's name: enough for any
/// sensible directory, small enough for a RADIUS answer and a record.
inline constexpr std::size_t kMostGroups = 256;
inline constexpr std::size_t kLongestGroup = 256;

/// What the groups claim of a token or userinfo answer says.
struct GroupsClaim {
  enum class Found {
    kListed,    // `names` holds the groups (possibly none)
    kAbsent,    // the claim is not there
    kMovedOut,  // the provider moved the groups elsewhere (`_claim_names` names the claim)
    kTooMany,   // more than kMostGroups groups
    kTooLong,   // a group's name has more than kLongestGroup bytes
  };
  Found found = Found::kAbsent;
  /// kListed: the names, in the claim's order.
  std::vector<std::string> names{};

  friend bool operator==(const GroupsClaim&, const GroupsClaim&) = default;
};

/// The groups claim at `path` of the JSON object `json` (an ID token's claims or a userinfo
/// answer), as GroupsClaim says; kAbsent when `json` is not an object. `path` is a claim name,
/// or names joined by "." into nested objects ("realm_access.roles"); a name that itself holds
/// dots ("https://example.com/roles") is found too. The value is an array, whose texts are the
/// groups (other members are skipped), or one text, which is one group; any other value lists
/// no groups.
GroupsClaim GroupsInJson(std::string_view json, std::string_view path);

}  // namespace quenlith::identity
