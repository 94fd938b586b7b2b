#include "identity/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "config/optional_settings.h"
#include "oauth/oidc_params.h"
#include "text/ascii.h"
#include "text/quote.h"
#include "text/url.h"

namespace quenlith::identity {
namespace {

constexpr std::string_view kIssuer = "OIDC_ISSUER";
constexpr std::string_view kExtraScopes = "OIDC_EXTRA_SCOPES";
constexpr std::string_view kUserClaim = "OIDC_USER_CLAIM";
constexpr std::string_view kUserMatch = "OIDC_USER_MATCH";
constexpr std::string_view kDefaultClaim = "preferred_username";
constexpr std::string_view kOpenIdScope = "openid";
constexpr std::string_view kBlanks = " \t";

std::vector<std::string_view> SplitBlanks(std::string_view list) {
  std::vector<std::string_view> tokens;
  while (true) {
    const std::size_t start = list.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return tokens;
    list.remove_prefix(start);
    const std::size_t end = list.find_first_of(kBlanks);
    tokens.push_back(list.substr(0, end));
    if (end == std::string_view::npos) return tokens;
    list.remove_prefix(end);
  }
}

// RFC 6749 section 3.3: scope-token = 1*( %x21 / %x23-5B / %x5D-7E ).
bool IsScopeToken(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

Error Invalid(std::string_view name, std::string_view value, std::string_view rule) {
  return Error{fmt::format("Invalid {}={}: {}", name, text::Quote(value), rule)};
}

Result<void> CheckIssuer(std::string_view issuer) {
  constexpr std::string_view kRule =
      "it must be an https or http URL with a host and without user, query or fragment";
  auto url = text::ParseUrl(issuer);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty() || url->user ||
      url->force_query || !url->raw_query.empty() || issuer.find('#') != std::string_view::npos) {
    return std::unexpected(Invalid(kIssuer, issuer, kRule));
  }
  return {};
}

Result<void> CheckScopes(std::string_view scopes) {
  for (const std::string_view token : SplitBlanks(scopes)) {
    if (!IsScopeToken(token)) {
      return std::unexpected(Invalid(
          kExtraScopes, scopes, "scopes are separated by blanks and hold no quote or backslash"));
    }
  }
  return {};
}

Result<void> CheckClaim(std::string_view claim) {
  for (const char c : claim) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return std::unexpected(
          Invalid(kUserClaim, claim, "a claim name holds no blanks or control characters"));
    }
  }
  return {};
}

Result<UserMatch> ParseMatch(std::string_view match) {
  if (match == "exact") return UserMatch::kExact;
  if (match == "casefold") return UserMatch::kCasefold;
  return std::unexpected(Invalid(kUserMatch, match, "it must be exact or casefold"));
}

}  // namespace

Result<std::optional<IdentitySettings>> ReadIdentitySettings(
    const platform::EnvironmentLookup& environment) {
  const auto issuer = config::ReadOptional(environment, kIssuer);
  const auto extra = config::ReadOptional(environment, kExtraScopes);
  const auto claim = config::ReadOptional(environment, kUserClaim);
  const auto match_text = config::ReadOptional(environment, kUserMatch);
  if (issuer) {
    if (auto checked = CheckIssuer(*issuer); !checked) return std::unexpected(checked.error());
  }
  if (extra) {
    if (auto checked = CheckScopes(*extra); !checked) return std::unexpected(checked.error());
  }
  if (claim) {
    if (auto checked = CheckClaim(*claim); !checked) return std::unexpected(checked.error());
  }
  UserMatch match = UserMatch::kExact;
  if (match_text) {
    auto parsed = ParseMatch(*match_text);
    if (!parsed) return std::unexpected(parsed.error());
    match = *parsed;
  }
  if (!issuer) return std::nullopt;
  return IdentitySettings{
      .issuer = *issuer,
      // Without OIDC_EXTRA_SCOPES the user claim's own scope is asked for, so that the issuer
      // alone works at a provider that releases the claim only with it.
      .scope = JoinScopes({kOpenIdScope, oauth::kDefaultScope,
                           extra ? std::string_view(*extra)
                                 : ScopeForClaim(claim.value_or(std::string(kDefaultClaim)))}),
      .user_claim = claim.value_or(std::string(kDefaultClaim)),
      .user_match = match,
  };
}

std::string JoinScopes(std::initializer_list<std::string_view> lists) {
  std::vector<std::string_view> seen;
  std::string joined;
  for (const std::string_view list : lists) {
    for (const std::string_view token : SplitBlanks(list)) {
      if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
      seen.push_back(token);
      if (!joined.empty()) joined.push_back(' ');
      joined += token;
    }
  }
  return joined;
}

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

std::string_view ScopeForClaim(std::string_view claim) {
  for (const ClaimScope& entry : kClaimScopes) {
    if (entry.claim == claim) return entry.scope;
  }
  return {};
}

}  // namespace quenlith::identity
