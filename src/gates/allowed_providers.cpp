#include "gates/allowed_providers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "config/optional_settings.h"
#include "text/ascii.h"
#include "text/blank_separated.h"
#include "text/quote.h"
#include "text/url.h"

namespace quenlith::gates {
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
std::optional<ProviderBase> Origin(const text::Url& url) {
  ProviderBase base;
  base.scheme = text::AsciiLowered(url.scheme);
  const std::optional<std::uint16_t> default_port = text::DefaultPort(base.scheme);
  if (!default_port || url.user || !url.opaque.empty()) return std::nullopt;
  const std::optional<text::UrlHost> host = text::SplitUrlHost(url.host);
  if (!host || host->name.empty()) return std::nullopt;
  base.host = text::AsciiLowered(host->name);
  std::optional<std::uint16_t> port = default_port;
  if (!host->port.empty()) port = text::ParseUrlPort(host->port);
  if (!port) return std::nullopt;
  base.port = *port;
  if (HasMisleadingPath(url.path)) return std::nullopt;
  base.path_prefix = url.path;
  return base;
}

std::optional<ProviderBase> ParseEntry(std::string_view entry) {
  auto url = text::ParseUrl(entry);
  if (!url || url->force_query || !url->raw_query.empty() ||
      entry.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  auto base = Origin(*url);
  if (base && base->path_prefix.ends_with('/')) base->path_prefix.pop_back();
  // A prefix with an empty segment ("//") matches no path a provider would serve.
  if (base &&
      (base->path_prefix.ends_with('/') || base->path_prefix.find("//") != std::string::npos)) {
    return std::nullopt;
  }
  return base;
}

bool UnderPrefix(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::optional<ProviderBase> OriginOf(std::string_view url) {
  auto parsed = text::ParseUrl(url);
  if (!parsed) return std::nullopt;
  return Origin(*parsed);
}

bool Allows(const ProviderBase& entry, const ProviderBase& origin) {
  return entry.scheme == origin.scheme && entry.host == origin.host && entry.port == origin.port &&
         UnderPrefix(origin.path_prefix, entry.path_prefix);
}

}  // namespace

Result<std::vector<ProviderBase>> ParseAllowedProviders(std::string_view list) {
  std::vector<ProviderBase> allowed;
  for (const std::string_view entry : text::SplitBlankSeparated(list)) {
    auto base = ParseEntry(entry);
    if (!base) {
      return Fail(fmt::format(
          "{} is not a provider base address (http or https, host, optional port and path)",
          text::Quote(config::MaskUrlPassword(entry))));
    }
    allowed.push_back(std::move(*base));
  }
  if (allowed.empty()) return Fail("no provider base address given");
  return allowed;
}

bool ProviderAllowed(std::span<const ProviderBase> allowed, std::string_view url) {
  const std::optional<ProviderBase> origin = OriginOf(url);
  if (!origin) return false;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const ProviderBase& entry) { return Allows(entry, *origin); });
}

bool ProviderAndTokenAddressAllowed(std::span<const ProviderBase> allowed, std::string_view url,
                                    std::string_view token_address) {
  const std::optional<ProviderBase> origin = OriginOf(url);
  const std::optional<ProviderBase> token_origin = OriginOf(token_address);
  if (!origin || !token_origin) return false;
  return std::any_of(allowed.begin(), allowed.end(), [&](const ProviderBase& entry) {
    return Allows(entry, *origin) && Allows(entry, *token_origin);
  });
}

}  // namespace quenlith::gates
