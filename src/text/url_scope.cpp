#include "text/url_scope.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/url.h"

namespace quenlith::text {
namespace {

// "." and ".." segments and backslashes: a browser, or the path joining of the token exchange,
// would take such a path somewhere other than where its text seems to point.
bool HasMisleadingPath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// The scheme, host and port of an absolute http or https address, its path decoded; nullopt for
// anything else, user information included.
std::optional<UrlScope> Origin(const Url& url) {
  UrlScope scope;
  scope.scheme = AsciiLowered(url.scheme);
  const std::optional<std::uint16_t> default_port = DefaultPort(scope.scheme);
  if (!default_port || url.user || !url.opaque.empty()) return std::nullopt;
  const std::optional<UrlHost> host = SplitUrlHost(url.host);
  if (!host || host->name.empty()) return std::nullopt;
  scope.host = AsciiLowered(host->name);
  std::optional<std::uint16_t> port = default_port;
  if (!host->port.empty()) port = ParseUrlPort(host->port);
  if (!port) return std::nullopt;
  scope.port = *port;
  if (HasMisleadingPath(url.path)) return std::nullopt;
  scope.path_prefix = url.path;
  return scope;
}

std::optional<UrlScope> OriginWithPath(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return std::nullopt;
  return Origin(*parsed);
}

bool UnderPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

std::optional<UrlScope> ParseUrlScope(std::string_view base) {
  auto url = ParseUrl(base);
  if (!url || url->force_query || !url->raw_query.empty() ||
      base.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  auto scope = Origin(*url);
  if (scope && scope->path_prefix.ends_with('/')) scope->path_prefix.pop_back();
  // A prefix with an empty segment ("//") covers no path a provider would serve.
  if (scope &&
      (scope->path_prefix.ends_with('/') || scope->path_prefix.find("//") != std::string::npos)) {
    return std::nullopt;
  }
  return scope;
}

std::optional<UrlScope> OriginScope(std::string_view url) {
  auto scope = OriginWithPath(url);
  if (scope) scope->path_prefix.clear();
  return scope;
}

bool InUrlScope(const UrlScope& scope, std::string_view url) {
  const std::optional<UrlScope> origin = OriginWithPath(url);
  return origin && scope.scheme == origin->scheme && scope.host == origin->host &&
         scope.port == origin->port && UnderPrefix(origin->path_prefix, scope.path_prefix);
}

std::string UrlScopeText(const UrlScope& scope) {
  std::string out = scope.scheme + "://";
  const bool bracketed = scope.host.find(':') != std::string::npos;
  out += bracketed ? "[" + scope.host + "]" : scope.host;
  if (DefaultPort(scope.scheme) != scope.port) out += ":" + std::to_string(scope.port);
  return out + scope.path_prefix;
}

}  // namespace quenlith::text
