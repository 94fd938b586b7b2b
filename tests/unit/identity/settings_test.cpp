/*
 * Exercises the reading of the OIDC_* variables into identity settings, and the helpers for
 * scopes, user matching and the discovery address. The tests turn a map of variables into a
 * settings snapshot and pass it to the reader. The reader's result has two layers: an error for a
 * value that cannot work, and otherwise an optional that is empty when no issuer is set. Both
 * layers have to be checked before a field is read.
 */
#include "identity/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenlith::identity {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

config::SettingsSnapshot Snapshot(const Variables& variables) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) {
    entries.push_back(name + "=" + value);
  }
  return config::SettingsSnapshot(std::move(entries));
}

// An empty OIDC_ISSUER counts as unset. The other two variables hold valid values, so nothing is
// refused and the outcome is success with no settings.
TEST(IdentitySettingsTest, OffWithoutAnIssuer) {
  auto settings = ReadIdentitySettings(Snapshot(
      {{"OIDC_ISSUER", ""}, {"OIDC_EXTRA_SCOPES", "profile"}, {"OIDC_USER_MATCH", "casefold"}}));
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(*settings, std::nullopt);
}

// The scope always starts with "openid read write". In the second row the extra scopes are split
// at blanks and tabs, and "openid", "write" and the second "profile" are dropped as repeats, which
// leaves "openid read write profile email".
TEST(IdentitySettingsTest, ValuesAndDefaults) {
  struct Case {
    Variables variables;
    std::string scope;
    std::string claim;
    UserMatch match;
  };
  const Case cases[] = {
      // The default claim's scope is asked for without being named.
      {{{"OIDC_ISSUER", "https://id.example.com/realms/a"}},
       "openid read write profile",
       "preferred_username",
       UserMatch::kExact},
      {{{"OIDC_ISSUER", "http://127.0.0.1:8080/"},
        {"OIDC_EXTRA_SCOPES", " profile\temail  openid write profile "},
        {"OIDC_USER_CLAIM", "email"},
        {"OIDC_USER_MATCH", "casefold"}},
       "openid read write profile email",
       "email",
       UserMatch::kCasefold},
      {{{"OIDC_ISSUER", "https://id.example.com"}, {"OIDC_USER_MATCH", "exact"}},
       "openid read write profile",
       "preferred_username",
       UserMatch::kExact},
      {{{"OIDC_ISSUER", "https://id.example.com/e"}, {"OIDC_USER_CLAIM", "email"}},
       "openid read write email",
       "email",
       UserMatch::kExact},
      {{{"OIDC_ISSUER", "https://id.example.com/s"}, {"OIDC_USER_CLAIM", "sub"}},
       "openid read write",
       "sub",
       UserMatch::kExact},
      {{{"OIDC_ISSUER", "https://id.example.com/c"}, {"OIDC_USER_CLAIM", "employee_id"}},
       "openid read write",
       "employee_id",
       UserMatch::kExact},
      // OIDC_EXTRA_SCOPES, once set, is the whole list: the claim's scope is not added to it.
      {{{"OIDC_ISSUER", "https://id.example.com/x"}, {"OIDC_EXTRA_SCOPES", "email"}},
       "openid read write email",
       "preferred_username",
       UserMatch::kExact},
  };
  for (const Case& c : cases) {
    // at() throws when the key is missing, so each row must name an issuer; it also labels the row
    // in failure output.
    const std::string issuer = c.variables.at("OIDC_ISSUER");
    auto settings = ReadIdentitySettings(Snapshot(c.variables));
    ASSERT_TRUE(settings) << issuer << ": " << settings.error().message;
    // The outer check only says that reading succeeded. This one makes sure settings are present
    // before they are dereferenced below.
    ASSERT_TRUE(*settings) << issuer;
    EXPECT_EQ((*settings)->issuer, issuer);
    EXPECT_EQ((*settings)->scope, c.scope) << issuer;
    EXPECT_EQ((*settings)->user_claim, c.claim) << issuer;
    EXPECT_EQ((*settings)->user_match, c.match) << issuer;
  }
}

// Messages quote the offending value with quotes and backslashes escaped, so a scope list holding
// "email" in quotes appears with a backslash before each quote. The variable's name comes first,
// to show which setting to change.
TEST(IdentitySettingsTest, ValuesThatCannotWorkEndStartUpWithTheirName) {
  const std::string kIssuerRule =
      "it must be an https or http URL with a host and without user, query or fragment";
  const struct {
    Variables variables;
    std::string message;
  } cases[] = {
      {{{"OIDC_ISSUER", "id.example.com"}},
       "Invalid OIDC_ISSUER=\"id.example.com\": " + kIssuerRule},
      {{{"OIDC_ISSUER", "ftp://id.example.com"}},
       "Invalid OIDC_ISSUER=\"ftp://id.example.com\": " + kIssuerRule},
      {{{"OIDC_ISSUER", "https://"}}, "Invalid OIDC_ISSUER=\"https://\": " + kIssuerRule},
      {{{"OIDC_ISSUER", "https://id.example.com/?x=1"}},
       "Invalid OIDC_ISSUER=\"https://id.example.com/?x=1\": " + kIssuerRule},
      {{{"OIDC_ISSUER", "https://id.example.com/#top"}},
       "Invalid OIDC_ISSUER=\"https://id.example.com/#top\": " + kIssuerRule},
      {{{"OIDC_ISSUER", "https://u:p@id.example.com"}},
       "Invalid OIDC_ISSUER=\"https://u:p@id.example.com\": " + kIssuerRule},
      {{{"OIDC_ISSUER", "https://id.example.com"}, {"OIDC_USER_MATCH", "other"}},
       "Invalid OIDC_USER_MATCH=\"other\": it must be exact or casefold"},
      // Checked without an issuer too, so that a mistake shows before it matters.
      {{{"OIDC_USER_MATCH", "Exact"}},
       "Invalid OIDC_USER_MATCH=\"Exact\": it must be exact or casefold"},
      {{{"OIDC_EXTRA_SCOPES", "profile \"email\""}},
       "Invalid OIDC_EXTRA_SCOPES=\"profile \\\"email\\\"\": scopes are separated by blanks and "
       "hold no quote or backslash"},
      {{{"OIDC_USER_CLAIM", "user name"}},
       "Invalid OIDC_USER_CLAIM=\"user name\": a claim name holds no blanks or control "
       "characters"},
  };
  for (const auto& c : cases) {
    auto settings = ReadIdentitySettings(Snapshot(c.variables));
    ASSERT_FALSE(settings) << c.message;
    EXPECT_EQ(settings.error().message, c.message);
  }
}

// Claim names are compared with case: "email" gives a scope but "Email" does not. An empty result
// means that no scope needs to be added, not that the claim is invalid.
TEST(IdentitySettingsTest, ScopeForClaimFollowsTheStandardScopes) {
  const struct {
    std::string claim;
    std::string scope;
  } cases[] = {
      {"preferred_username", "profile"},
      {"name", "profile"},
      {"given_name", "profile"},
      {"family_name", "profile"},
      {"nickname", "profile"},
      {"email", "email"},
      {"phone_number", "phone"},
      {"address", "address"},
      // Always in the ID token.
      {"sub", ""},
      // No standard scope carries it.
      {"employee_id", ""},
      {"Email", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeForClaim(c.claim), c.scope) << c.claim;
  }
}

// An item may hold several scopes, and repeats are dropped across items as well as within one.
// Here "write" and "openid" in the last item were already seen, and the double blank adds no empty
// scope.
TEST(IdentitySettingsTest, ScopesKeepTheirFirstPlaceOnly) {
  EXPECT_EQ(JoinScopes({"openid", "read write", "write  profile openid email profile"}),
            "openid read write profile email");
  // An empty item must not leave a trailing blank.
  EXPECT_EQ(JoinScopes({"openid", "read write", ""}), "openid read write");
}

TEST(IdentitySettingsTest, UserMatching) {
  EXPECT_TRUE(UserMatches("alice", "alice", UserMatch::kExact));
  EXPECT_FALSE(UserMatches("Alice", "alice", UserMatch::kExact));
  EXPECT_TRUE(UserMatches("Alice", "aLICE", UserMatch::kCasefold));
  // Folding does not turn the comparison into a prefix match: the extra "2" still makes another
  // user.
  EXPECT_FALSE(UserMatches("alice", "alice2", UserMatch::kCasefold));
  // Only ASCII letters fold: "É" and "é" stay different.
  EXPECT_FALSE(UserMatches("\xC3\x89", "\xC3\xA9", UserMatch::kCasefold));
}

// Without the drop, the second address would contain "//.well-known". Only the address is built
// this way; the issuer setting itself keeps its slash.
TEST(IdentitySettingsTest, DiscoveryAddressDropsOneFinalSlash) {
  EXPECT_EQ(DiscoveryAddress("https://id.example.com/realms/a"),
            "https://id.example.com/realms/a/.well-known/openid-configuration");
  EXPECT_EQ(DiscoveryAddress("https://id.example.com/"),
            "https://id.example.com/.well-known/openid-configuration");
}

}  // namespace
}  // namespace quenlith::identity
