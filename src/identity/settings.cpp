/*
 * Turns the OIDC settings into one IdentitySettings and holds the helpers for scopes, user names
 * and the discovery address. Each setting pairs its name with a parse function that gives a value
 * or a failure text. ReadIdentitySettings reads them in turn, stops at the first failure, and only
 * then lets the issuer decide whether there are identity settings at all. ScopeForClaim and
 * JoinScopes build the scope it stores.
 */
#include "identity/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "config/optional_settings.h"
#include "oauth/oidc_params.h"
#include "text/ascii.h"
#include "text/blank_separated.h"
#include "text/url.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kIssuerName = "OIDC_ISSUER";
constexpr std::string_view kExtraScopesName = "OIDC_EXTRA_SCOPES";
constexpr std::string_view kUserClaimName = "OIDC_USER_CLAIM";
constexpr std::string_view kUserMatchName = "OIDC_USER_MATCH";
constexpr std::string_view kDefaultClaim = "preferred_username";
constexpr std::string_view kOpenIdScope = "openid";

using config::InvalidSetting;

// The parsed URL serves only for the checks. The text is returned unchanged, because
// ParseDiscovery compares it exactly with the provider's "issuer".
Result<std::string> ParseIssuer(std::string_view issuer) {
  constexpr std::string_view kRule =
      "it must be an https or http URL with a host and without user, query or fragment";
  auto url = text::ParseUrl(issuer);
  // The "#" is looked for in the raw text, so a fragment is refused even when nothing follows the
  // sign.
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() || url->user ||
      url->force_query || !url->raw_query.empty() || issuer.find('#') != std::string_view::npos) {
    return std::unexpected(InvalidSetting(kIssuerName, issuer, kRule));
  }
  return std::string(issuer);
}

// One bad token refuses the whole list. The text is kept as written; JoinScopes later evens out
// the blanks and drops duplicates.
Result<std::string> ParseScopes(std::string_view scopes) {
  for (const std::string_view token : text::SplitBlankSeparated(scopes)) {
    if (!oauth::IsScopeToken(token)) {
      return std::unexpected(
          InvalidSetting(kExtraScopesName, scopes,
                         "scopes are separated by blanks and hold no quote or backslash"));
    }
  }
  return std::string(scopes);
}

Result<std::string> ParseClaim(std::string_view claim) {
  for (const char c : claim) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and a claim
    // name with non-ASCII letters would be refused as blank.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return std::unexpected(InvalidSetting(kUserClaimName, claim,
                                            "a claim name holds no blanks or control characters"));
    }
  }
  return std::string(claim);
}

Result<UserMatch> ParseMatch(std::string_view match) {
  if (match == "exact") return UserMatch::kExact;
  if (match == "casefold") return UserMatch::kCasefold;
  return std::unexpected(InvalidSetting(kUserMatchName, match, "it must be exact or casefold"));
}

constexpr config::ParsedSetting<std::string> kIssuer{{.name = kIssuerName}, &ParseIssuer};
constexpr config::ParsedSetting<std::string> kExtraScopes{{.name = kExtraScopesName}, &ParseScopes};
constexpr config::ParsedSetting<std::string> kUserClaim{{.name = kUserClaimName}, &ParseClaim};
constexpr config::ParsedSetting<UserMatch> kUserMatch{{.name = kUserMatchName}, &ParseMatch};

// OptionalSettings lists the settings in this order, so one added above must be added here to be
// listed.
constexpr config::OptionalSetting kSettings[] = {kIssuer, kExtraScopes, kUserClaim, kUserMatch};

}  // namespace

Result<std::optional<IdentitySettings>> ReadIdentitySettings(
    const config::SettingsSnapshot& settings) {
  // Every setting is checked even without an issuer, so that a mistake shows at once.
  auto issuer = config::ReadOptional(settings, kIssuer);
  if (!issuer) return std::unexpected(issuer.error());
  auto extra = config::ReadOptional(settings, kExtraScopes);
  if (!extra) return std::unexpected(extra.error());
  auto claim = config::ReadOptional(settings, kUserClaim);
  if (!claim) return std::unexpected(claim.error());
  auto match = config::ReadOptional(settings, kUserMatch);
  if (!match) return std::unexpected(match.error());
  // An unset issuer is passed as empty text, which makes ReadSignInSettings refuse sign-in
  // settings that would have no effect without it.
  auto sign_in = ReadSignInSettings(settings, issuer->value_or(""));
  if (!sign_in) return std::unexpected(sign_in.error());
  // The outer Result was checked above; this tests the optional inside it, which is empty when
  // OIDC_ISSUER is unset.
  if (!*issuer) return std::nullopt;
  // With only the issuer set, the scope is "openid", the default scope and "profile", the scope of
  // preferred_username. The view from ScopeForClaim points into a constant table, so it does not
  // dangle when the temporary claim string goes.
  return IdentitySettings{
      .issuer = std::move(**issuer),
      // Without OIDC_EXTRA_SCOPES the user claim's own scope is asked for, so that the issuer
      // alone works at a provider that releases the claim only with it.
      .scope = JoinScopes({kOpenIdScope, oauth::kDefaultScope,
                           *extra ? std::string_view(**extra)
                                  : ScopeForClaim(claim->value_or(std::string(kDefaultClaim)))}),
      .user_claim = claim->value_or(std::string(kDefaultClaim)),
      .user_match = match->value_or(UserMatch::kExact),
      .sign_in = std::move(*sign_in),
  };
}

config::FeatureSettings OptionalSettings() {
  // Built on the first call and kept from then on, so a result that refers to its elements would
  // stay valid.
  static const std::vector<config::OptionalSetting> all = [] {
    std::vector<config::OptionalSetting> both(std::begin(kSettings), std::end(kSettings));
    const config::FeatureSettings sign_in = SignInOptionalSettings();
    both.insert(both.end(), sign_in.begin(), sign_in.end());
    return both;
  }();
  return all;
}

// The lists "openid", "profile email" and "email groups" give "openid profile email groups": the
// first occurrence fixes a token's place. `seen` holds views into the arguments, which outlive the
// call.
std::string JoinScopes(std::initializer_list<std::string_view> lists) {
  std::vector<std::string_view> seen;
  std::string joined;
  for (const std::string_view list : lists) {
    for (const std::string_view token : text::SplitBlankSeparated(list)) {
      if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
      seen.push_back(token);
      if (!joined.empty()) joined.push_back(' ');
      joined += token;
    }
  }
  return joined;
}

// Any value but kCasefold ends in the exact comparison, the stricter of the two. Under kCasefold,
// letters outside ASCII must still match exactly.
bool UserMatches(std::string_view claim, std::string_view requested, UserMatch match) {
  switch (match) {
    case UserMatch::kCasefold:
      return text::EqualsIgnoringAsciiCase(claim, requested);
    case UserMatch::kExact:
      break;
  }
  return claim == requested;
}

std::string DiscoveryAddress(std::string_view issuer) {
  // Issuers with and without a final "/" lead to the same address, without a doubled slash. Only
  // one slash is cut.
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  return fmt::format("{}/.well-known/openid-configuration", issuer);
}

namespace {

struct ClaimScope {
  std::string_view claim;
  std::string_view scope;
};

// OpenID Connect Core 1.0, section 5.4: the claims each standard scope asks for.
constexpr auto kClaimScopes = std::to_array<ClaimScope>({
    {"name", "profile"},
    {"family_name", "profile"},
    {"given_name", "profile"},
    {"middle_name", "profile"},
    {"nickname", "profile"},
    {"preferred_username", "profile"},
    {"profile", "profile"},
    {"picture", "profile"},
    {"website", "profile"},
    {"gender", "profile"},
    {"birthdate", "profile"},
    {"zoneinfo", "profile"},
    {"locale", "profile"},
    {"updated_at", "profile"},
    {"email", "email"},
    {"email_verified", "email"},
    {"address", "address"},
    {"phone_number", "phone"},
    {"phone_number_verified", "phone"},
});

}  // namespace

// Names compare exactly, case included. The empty result for an unlisted claim adds no token in
// JoinScopes.
std::string_view ScopeForClaim(std::string_view claim) {
  for (const ClaimScope& entry : kClaimScopes) {
    if (entry.claim == claim) return entry.scope;
  }
  return {};
}

}  // namespace quenlith::identity
