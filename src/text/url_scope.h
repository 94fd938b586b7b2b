#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::text {

/// The addresses below one base address: its scheme and host (lower-cased), its port (the
/// scheme's default when it names none) and its path prefix, without a final "/" ("" covers any
/// path).
struct UrlScope {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path_prefix;

  friend bool operator==(const UrlScope&, const UrlScope&) = default;
};

/// The scope of a base address: http or https, a host, an optional port and an optional path;
/// nullopt for anything else, and for user information, a query, a fragment, a "." or ".."
/// segment or an empty one.
std::optional<UrlScope> ParseUrlScope(std::string_view base);

/// The scope of the origin of `url` (its scheme, host and port; any path), under the rules of
/// ParseUrlScope for what comes before the path; nullopt when `url` has no such origin.
std::optional<UrlScope> OriginScope(std::string_view url);

/// True when `url` is an absolute http or https address without user information whose scheme,
/// host and port are the scope's and whose path lies under its prefix (the prefix itself or the
/// prefix, "/" and more). Scheme and host compare case-insensitively; a port equal to the
/// scheme's default counts as none. A path with a "." or ".." segment or a backslash never lies
/// in a scope, since a browser or the token exchange would read it as another path.
bool InUrlScope(const UrlScope& scope, std::string_view url);

/// The scope written as its base address: scheme, "://", host (an IPv6 literal in brackets),
/// ":port" unless it is the scheme's default, and the path prefix.
std::string UrlScopeText(const UrlScope& scope);

}  // namespace quenlith::text
