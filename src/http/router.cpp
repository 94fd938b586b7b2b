#include "http/router.h"

#include "text/ascii.h"
#include "text/path_clean.h"

namespace quenlith::http {
namespace {

constexpr std::string_view kGet = "GET";
constexpr std::string_view kForwardedPrefix = "X-Forwarded-Prefix";

bool IsPrefixCharacter(char c) { return text::IsAsciiAlphanumeric(c) || c == '/' || c == '-'; }

// The X-Forwarded-Prefix value as it may go into a Location: cleaned as a path, stripped to
// letters, digits, "/" and "-", with runs of "/" made one. Empty when the header says nothing.
std::string SafePrefix(std::string_view header) {
  if (header.empty()) {
    return {};
  }
  const std::string cleaned = text::CleanPath(header);
  if (cleaned == ".") {
    return {};
  }
  std::string prefix;
  prefix.reserve(cleaned.size());
  for (const char c : cleaned) {
    if (!IsPrefixCharacter(c) || (c == '/' && prefix.ends_with('/'))) {
      continue;
    }
    prefix.push_back(c);
  }
  return prefix;
}

}  // namespace

void Router::Get(std::string path, Handler handler) {
  for (auto& [route_path, route_handler] : routes_) {
    if (route_path == path) {
      route_handler = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(path), std::move(handler));
}

const Handler* Router::Find(std::string_view method, std::string_view path) const {
  if (method != kGet) {
    return nullptr;
  }
  for (const auto& [route_path, handler] : routes_) {
    if (route_path == path) {
      return &handler;
    }
  }
  return nullptr;
}

std::optional<std::string> Router::TrailingSlashTarget(const Request& request) const {
  const std::string_view path = request.path;
  if (request.method != kGet || path.size() <= 1 || !path.ends_with('/')) {
    return std::nullopt;
  }
  const std::string_view route_path = path.substr(0, path.size() - 1);
  if (Find(kGet, route_path) == nullptr) {
    return std::nullopt;
  }
  std::string target = SafePrefix(request.Header(kForwardedPrefix));
  target.push_back('/');
  target += route_path;
  // Always one rooted, clean path: a prefix that filtered down to nothing would otherwise
  // leave "//alive", which a browser reads as the host "alive", and a prefix without a leading
  // "/" would be resolved against the request's own directory.
  target = text::CleanPath("/" + target);
  if (!request.raw_query.empty()) {
    target.push_back('?');
    target += request.raw_query;
  }
  return target;
}

}  // namespace quenlith::http
