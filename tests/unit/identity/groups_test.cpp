/*
 * Checks two steps that follow each other at sign-in: GroupsInJson reads a groups claim out of a
 * JSON text, and RuleRefusal judges an identity carrying that claim against the configured rules.
 * The first test feeds claim layouts and limits through the reader and compares both the outcome
 * and the names. The other two build identities by hand, so the rules are tested without any JSON,
 * and compare the exact refusal text, where no value means the sign-in is let through. Time is
 * passed in as a fixed instant, which keeps the edges of the age rules exact to the second.
 */
#include "identity/groups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "identity/identity_check.h"
#include "identity/sign_in_rules.h"

namespace quenlith::identity {
namespace {

using namespace std::chrono_literals;
using Found = GroupsClaim::Found;
using Names = std::vector<std::string>;

// `count` groups named g0, g1, ...
Names GroupNames(std::size_t count) {
  Names names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("g" + std::to_string(i));
  return names;
}

// The same as a JSON array.
std::string ManyGroups(std::size_t count) {
  // The first name opens the bracket and later ones bring a comma, so a count of 2 gives
  // ["g0","g1"]. With a count of 0 the text is still empty at the end and becomes [] instead of a
  // lone bracket.
  std::string list;
  for (const std::string& name : GroupNames(count))
    list += (list.empty() ? "[\"" : ",\"") + name + "\"";
  return list.empty() ? "[]" : list + "]";
}

GroupsClaim Listed(Names names) { return {.found = Found::kListed, .names = std::move(names)}; }

// A path is not simply split at its dots: a member name may hold dots itself, alone or below
// another object. A claim that is present but of an unusable type counts as listed with no names,
// while an absent one equals a default GroupsClaim. A claim marked as moved out wins over a list
// in the same text.
TEST(GroupsInJsonTest, ReadsTheClaimOfEachLayout) {
  // Exactly at the limit, so this name is accepted; the case that adds one more x to it is
  // refused.
  const std::string long_name(kLongestGroup, 'x');
  const struct {
    const char* name;
    std::string json;
    std::string path;
    // For the outcomes that exceed a limit the names stay empty, so a short name read before one
    // that is too long must not be left in the result.
    GroupsClaim want;
  } cases[] = {
      {"flat", R"({"groups":["staff","vpn"]})", "groups", Listed({"staff", "vpn"})},
      {"nested", R"({"realm_access":{"roles":["a","b"]}})", "realm_access.roles",
       Listed({"a", "b"})},
      {"nested twice", R"({"resource_access":{"radius":{"roles":["r"]},"x":{"roles":["no"]}}})",
       "resource_access.radius.roles", Listed({"r"})},
      {"a name with dots", R"({"https://example.com/roles":["admin"]})",
       "https://example.com/roles", Listed({"admin"})},
      {"a nested name with dots", R"({"resource_access":{"my.client":{"roles":["r"]}}})",
       "resource_access.my.client.roles", Listed({"r"})},
      {"one text", R"({"groups":"staff"})", "groups", Listed({"staff"})},
      {"non-strings skipped", R"({"groups":["a",1,null,true,{"n":"b"},["c"],"d"]})", "groups",
       Listed({"a", "d"})},
      {"order and repeats kept", R"({"groups":["b","a","b"]})", "groups", Listed({"b", "a", "b"})},
      {"empty list", R"({"groups":[]})", "groups", Listed({})},
      {"a number", R"({"groups":5})", "groups", Listed({})},
      {"an object", R"({"groups":{"a":1}})", "groups", Listed({})},
      {"missing", R"({"roles":["a"]})", "groups", {}},
      {"missing inside", R"({"realm_access":{}})", "realm_access.roles", {}},
      {"outer not an object", R"({"realm_access":"roles"})", "realm_access.roles", {}},
      {"not JSON", "{", "groups", {}},
      {"moved out",
       R"({"_claim_names":{"groups":"src1"},"_claim_sources":{"src1":{}}})",
       "groups",
       {.found = Found::kMovedOut}},
      {"moved out, listed too",
       R"({"_claim_names":{"groups":"src1"},"groups":["a"]})",
       "groups",
       {.found = Found::kMovedOut}},
      {"moved out above the path",
       R"({"_claim_names":{"realm_access":"src1"}})",
       "realm_access.roles",
       {.found = Found::kMovedOut}},
      {"another claim moved out", R"({"_claim_names":{"roles":"src1"},"groups":["a"]})", "groups",
       Listed({"a"})},
      {"said to have groups", R"({"hasgroups":true})", "groups", {.found = Found::kMovedOut}},
      {"the most", R"({"groups":)" + ManyGroups(kMostGroups) + "}", "groups",
       Listed(GroupNames(kMostGroups))},
      {"too many",
       R"({"groups":)" + ManyGroups(kMostGroups + 1) + "}",
       "groups",
       {.found = Found::kTooMany}},
      {"the longest", R"({"groups":[")" + long_name + R"("]})", "groups", Listed({long_name})},
      {"too long",
       R"({"groups":["a",")" + long_name + R"(x"]})",
       "groups",
       {.found = Found::kTooLong}},
  };
  for (const auto& c : cases) {
    const GroupsClaim got = GroupsInJson(c.json, c.path);
    // EXPECT instead of ASSERT lets the remaining cases run after a mismatch, and the case name
    // tells which one failed.
    EXPECT_EQ(got.found, c.want.found) << c.name;
    EXPECT_EQ(got.names, c.want.names) << c.name;
  }
}

// An empty optional stands for groups that were not read, which differs from a GroupsClaim that
// was read and found nothing.
Identity WithGroups(std::optional<GroupsClaim> groups) {
  return Identity{.subject = "s", .user = "u", .groups = std::move(groups)};
}

// One shared group is enough, and names are compared with case. The outcomes differ when no group
// is required: a moved-out claim then does no harm, but too many groups or too long a name refuses
// the sign-in all the same.
TEST(RuleRefusalTest, GroupsAgainstRequiredGroups) {
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  const Names none;
  const Names vpn = {"vpn"};
  const Names vpn_or_admins = {"admins", "vpn"};
  const struct {
    const char* name;
    std::optional<GroupsClaim> groups;
    Names required;
    std::optional<std::string_view> want;
  } cases[] = {
      {"member, none required", Listed({"staff", "vpn"}), none, std::nullopt},
      {"member", Listed({"staff", "vpn"}), vpn, std::nullopt},
      {"member of one of two", Listed({"admins"}), vpn_or_admins, std::nullopt},
      {"case differs", Listed({"VPN"}), vpn, "not in a required group"},
      {"in other groups", Listed({"staff"}), vpn, "not in a required group"},
      {"in no group", Listed({}), vpn, "not in a required group"},
      {"no group, none required", Listed({}), none, std::nullopt},
      {"claim absent", GroupsClaim{}, vpn, "not in a required group"},
      {"claim absent, none required", GroupsClaim{}, none, std::nullopt},
      {"moved out", GroupsClaim{.found = Found::kMovedOut}, vpn, "groups not in the token"},
      {"moved out, none required", GroupsClaim{.found = Found::kMovedOut}, none, std::nullopt},
      {"too many", GroupsClaim{.found = Found::kTooMany}, vpn, "too many groups"},
      {"too many, none required", GroupsClaim{.found = Found::kTooMany}, none, "too many groups"},
      {"too long, none required", GroupsClaim{.found = Found::kTooLong}, none,
       "group name too long"},
      {"groups not read", std::nullopt, none, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only required_groups is set, so the other rules keep their defaults and cannot cause the
    // refusal.
    EXPECT_EQ(RuleRefusal(WithGroups(c.groups), {.required_groups = c.required}, now), c.want)
        << c.name;
  }
}

// The leeway is 60 seconds on both sides. With a max age of 300 a sign-in 360 seconds ago passes
// and one 361 seconds ago does not; a time 60 seconds ahead passes and 61 is refused. Once a max
// age is set, a missing time counts as too old.
TEST(RuleRefusalTest, AuthenticationTimeAndLevelAgainstTheSettings) {
  const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
  const SignInRules any;
  // Zero is a real limit and not the same as no max age: it demands a sign-in just now, give or
  // take the leeway.
  const SignInRules fresh{.max_age = 0s};
  const SignInRules five_minutes{.max_age = 300s};
  // One match among the values suffices, compared exactly, so HWK does not meet hwk.
  const SignInRules strong{.acr_values = {"urn:mfa", "hwk"}};
  const SignInRules fresh_and_strong{.max_age = 0s, .acr_values = {"hwk"}};
  using Time = std::optional<std::chrono::system_clock::time_point>;
  const struct {
    const char* name;
    SignInRules rules;
    Time auth_time;
    std::string acr;
    std::optional<std::string_view> want;
  } cases[] = {
      {"no rules", any, std::nullopt, "", std::nullopt},
      {"max age 0, no auth_time", fresh, std::nullopt, "", "sign-in too old"},
      {"max age 0, now", fresh, now, "", std::nullopt},
      {"max age 0, within the leeway", fresh, now - 60s, "", std::nullopt},
      {"max age 0, past the leeway", fresh, now - 61s, "", "sign-in too old"},
      {"max age 300, just in time", five_minutes, now - 360s, "", std::nullopt},
      {"max age 300, too old", five_minutes, now - 361s, "", "sign-in too old"},
      {"provider's clock ahead", five_minutes, now + 30s, "", std::nullopt},
      {"ahead within the leeway", fresh, now + 60s, "", std::nullopt},
      {"ahead past the leeway", fresh, now + 61s, "", "sign-in time in the future"},
      {"a year ahead", five_minutes, now + 365 * 24h, "", "sign-in time in the future"},
      {"acr among the values", strong, std::nullopt, "hwk", std::nullopt},
      {"acr not among them", strong, std::nullopt, "pwd", "authentication level not met"},
      {"acr of another case", strong, std::nullopt, "HWK", "authentication level not met"},
      {"no acr", strong, std::nullopt, "", "authentication level not met"},
      {"any acr without values", any, std::nullopt, "pwd", std::nullopt},
      {"both met", fresh_and_strong, now, "hwk", std::nullopt},
      {"both failing: the time first", fresh_and_strong, now - 3600s, "pwd", "sign-in too old"},
      {"fresh but weak", fresh_and_strong, now, "pwd", "authentication level not met"},
  };
  for (const auto& c : cases) {
    const Identity identity{.subject = "s", .user = "u", .auth_time = c.auth_time, .acr = c.acr};
    EXPECT_EQ(RuleRefusal(identity, c.rules, now), c.want) << c.name;
  }
  // The time and level are judged before the groups.
  const Identity in_no_group{
      .subject = "s", .user = "u", .groups = Listed({}), .auth_time = std::nullopt};
  // This identity breaks both rules, with no sign-in time and no group, so the text returned shows
  // which one is judged first.
  EXPECT_EQ(RuleRefusal(in_no_group, {.required_groups = {"vpn"}, .max_age = 0s}, now),
            "sign-in too old");
}

}  // namespace
}  // namespace quenlith::identity
