/*
 * Exercises the optional sign-in settings: groups, maximum age, ACR values and prompt. The reader
 * gets a snapshot and the issuer, and gives each value in the form its user needs: parsed for the
 * rules that check a sign-in, and as normalized text for the request parameters. Values are
 * checked first and the missing issuer afterwards, so a bad value is the error reported when both
 * apply. The last test goes through the identity settings reader, which carries these settings
 * along and passes on their errors.
 */
#include "identity/sign_in_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "identity/settings.h"

namespace quenlith::identity {
namespace {

using namespace std::chrono_literals;
using Variables = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kIssuer = "https://id.example.com";

// An empty value becomes an entry such as "OIDC_MAX_AGE=", which the reader must treat like an
// absent variable.
config::SettingsSnapshot Snapshot(const Variables& variables) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return config::SettingsSnapshot(std::move(entries));
}

// Lists are split at blanks and tabs and joined again with single blanks, and a repeated prompt is
// dropped: "login  consent login" becomes "login consent". A maximum age is kept twice, so "0300"
// gives 300s for the rules and "300" as text. An age of 0 is a real value and must not be confused
// with an unset one.
TEST(SignInSettingsTest, ValuesAsTheRulesAndParametersUseThem) {
  const struct {
    const char* name;
    Variables variables;
    // Fields left out of an initializer keep their defaults, and the whole struct is compared, so
    // a setting that leaks into an unrelated field fails the row.
    SignInSettings want;
  } cases[] = {
      {"none", {}, {}},
      {"empty values are unset", {{"OIDC_GROUPS_CLAIM", ""}, {"OIDC_MAX_AGE", ""}}, {}},
      {"groups reported only", {{"OIDC_GROUPS_CLAIM", "groups"}}, {.groups_claim = "groups"}},
      {"required groups",
       {{"OIDC_GROUPS_CLAIM", "realm_access.roles"}, {"OIDC_REQUIRED_GROUPS", " vpn\tstaff  "}},
       {.groups_claim = "realm_access.roles", .rules = {.required_groups = {"vpn", "staff"}}}},
      {"step-up",
       {{"OIDC_MAX_AGE", "0"},
        {"OIDC_ACR_VALUES", "urn:mace:incommon:iap:silver  phr"},
        {"OIDC_PROMPT", "login  consent login"}},
       {.rules = {.max_age = 0s, .acr_values = {"urn:mace:incommon:iap:silver", "phr"}},
        .max_age = "0",
        .acr_values = "urn:mace:incommon:iap:silver phr",
        .prompt = "login consent"}},
      {"the longest max age",
       {{"OIDC_MAX_AGE", "4294967295"}},
       {.rules = {.max_age = 4294967295s}, .max_age = "4294967295"}},
      {"leading zeros", {{"OIDC_MAX_AGE", "0300"}}, {.rules = {.max_age = 300s}, .max_age = "300"}},
  };
  for (const auto& c : cases) {
    auto read = ReadSignInSettings(Snapshot(c.variables), kIssuer);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.want) << c.name;
  }
}

TEST(SignInSettingsTest, ValuesThatCannotWorkEndStartUpWithTheirName) {
  // One byte more than the 256 a group name may have.
  const std::string long_group(257, 'g');
  const std::string kClaimRule =
      "a claim name, or names joined by dots, without blanks or control characters";
  // Signs, fractions and units are refused, and so is 4294967296, one more than the largest
  // accepted age, 4294967295. Too large a number gets this same message instead of wrapping around
  // or being cut down to the limit.
  const std::string kMaxAgeRule = "it must be a whole number of seconds, 0 or more";
  const std::string kPromptRule = "it must be login, consent or select_account, or several of them";
  const struct {
    Variables variables;
    // "x" is no valid issuer URL, but here it only has to be non-empty: the issuer's own form is
    // not checked by this reader. An empty string stands for verification being off.
    std::string issuer;
    std::string message;
  } cases[] = {
      {{{"OIDC_GROUPS_CLAIM", "my groups"}},
       "x",
       "Invalid OIDC_GROUPS_CLAIM=\"my groups\": " + kClaimRule},
      {{{"OIDC_GROUPS_CLAIM", "realm_access..roles"}},
       "x",
       "Invalid OIDC_GROUPS_CLAIM=\"realm_access..roles\": " + kClaimRule},
      {{{"OIDC_GROUPS_CLAIM", ".roles"}},
       "x",
       "Invalid OIDC_GROUPS_CLAIM=\".roles\": " + kClaimRule},
      {{{"OIDC_GROUPS_CLAIM", "groups"}, {"OIDC_REQUIRED_GROUPS", " \t "}},
       "x",
       "Invalid OIDC_REQUIRED_GROUPS=\" \\t \": it names no group"},
      {{{"OIDC_GROUPS_CLAIM", "groups"}, {"OIDC_REQUIRED_GROUPS", "vpn " + long_group}},
       "x",
       "Invalid OIDC_REQUIRED_GROUPS=\"vpn " + long_group +
           "\": a group name has at most 256 bytes"},
      {{{"OIDC_MAX_AGE", "-1"}}, "x", "Invalid OIDC_MAX_AGE=\"-1\": " + kMaxAgeRule},
      {{{"OIDC_MAX_AGE", "+5"}}, "x", "Invalid OIDC_MAX_AGE=\"+5\": " + kMaxAgeRule},
      {{{"OIDC_MAX_AGE", "1.5"}}, "x", "Invalid OIDC_MAX_AGE=\"1.5\": " + kMaxAgeRule},
      {{{"OIDC_MAX_AGE", "5m"}}, "x", "Invalid OIDC_MAX_AGE=\"5m\": " + kMaxAgeRule},
      {{{"OIDC_MAX_AGE", "4294967296"}},
       "x",
       "Invalid OIDC_MAX_AGE=\"4294967296\": " + kMaxAgeRule},
      {{{"OIDC_ACR_VALUES", "gold \"silver\""}},
       "x",
       "Invalid OIDC_ACR_VALUES=\"gold \\\"silver\\\"\": values are separated by blanks and hold "
       "no quote or backslash"},
      {{{"OIDC_PROMPT", "none"}},
       "x",
       "Invalid OIDC_PROMPT=\"none\": none cannot work for a sign-in that needs a person to sign "
       "in"},
      {{{"OIDC_PROMPT", "login none"}},
       "x",
       "Invalid OIDC_PROMPT=\"login none\": none cannot work for a sign-in that needs a person to "
       "sign in"},
      {{{"OIDC_PROMPT", "Login"}}, "x", "Invalid OIDC_PROMPT=\"Login\": " + kPromptRule},
      {{{"OIDC_PROMPT", "create"}}, "x", "Invalid OIDC_PROMPT=\"create\": " + kPromptRule},
      {{{"OIDC_REQUIRED_GROUPS", "vpn"}},
       "x",
       "OIDC_REQUIRED_GROUPS needs OIDC_GROUPS_CLAIM: name the claim that lists the groups"},
      // Without verification nothing could apply them; ignoring them would let anybody in.
      {{{"OIDC_GROUPS_CLAIM", "groups"}, {"OIDC_REQUIRED_GROUPS", "vpn"}},
       "",
       "OIDC_GROUPS_CLAIM needs OIDC_ISSUER: it applies only when identity verification is on"},
      {{{"OIDC_MAX_AGE", "0"}},
       "",
       "OIDC_MAX_AGE needs OIDC_ISSUER: it applies only when identity verification is on"},
      {{{"OIDC_PROMPT", "login"}},
       "",
       "OIDC_PROMPT needs OIDC_ISSUER: it applies only when identity verification is on"},
      // A value that cannot work is named before a missing issuer.
      {{{"OIDC_MAX_AGE", "soon"}}, "", "Invalid OIDC_MAX_AGE=\"soon\": " + kMaxAgeRule},
  };
  for (const auto& c : cases) {
    auto read = ReadSignInSettings(Snapshot(c.variables), c.issuer);
    // The expected message labels the row, since the rows have no name of their own.
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(SignInSettingsTest, TheIdentitySettingsCarryThemAndListThemLast) {
  auto read = ReadIdentitySettings(
      Snapshot({{"OIDC_ISSUER", std::string(kIssuer)}, {"OIDC_GROUPS_CLAIM", "roles"}}));
  // *read is looked at only once read is known to hold a value. The failure text tells the two
  // cases apart: "off" for success without settings, otherwise the error's message.
  ASSERT_TRUE(read && *read) << (read ? "off" : read.error().message);
  EXPECT_EQ((*read)->sign_in.groups_claim, "roles");
  // With no issuer, a sign-in setting makes the whole read fail, while the identity settings' own
  // OIDC_EXTRA_SCOPES and OIDC_USER_MATCH are tolerated and just leave verification off.
  auto without_issuer = ReadIdentitySettings(Snapshot({{"OIDC_ACR_VALUES", "phr"}}));
  ASSERT_FALSE(without_issuer);
  EXPECT_EQ(without_issuer.error().message,
            "OIDC_ACR_VALUES needs OIDC_ISSUER: it applies only when identity verification is on");

  // Comparing whole vectors fixes the order and the number of names too: a new optional setting
  // has to be added here at its place in the list.
  std::vector<std::string_view> names;
  for (const config::OptionalSetting& setting : OptionalSettings()) names.push_back(setting.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "OIDC_ISSUER", "OIDC_EXTRA_SCOPES", "OIDC_USER_CLAIM", "OIDC_USER_MATCH",
                       "OIDC_GROUPS_CLAIM", "OIDC_REQUIRED_GROUPS", "OIDC_MAX_AGE",
                       "OIDC_ACR_VALUES", "OIDC_PROMPT"}));
}

}  // namespace
}  // namespace quenlith::identity
