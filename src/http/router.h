#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_context.h"

namespace quenlith::http {

/// A route's handler: writes the answer through the context.
using Handler = std::function<void(RequestContext&)>;

/// Routes GET requests by exact, case-sensitive path. Built once, then only read, so it needs
/// no lock.
class Router {
 public:
  /// Registers `handler` for GET on `path`; a second registration of a path replaces the first.
  void Get(std::string path, Handler handler);

  /// The handler for `method` on the decoded `path`, or null when no route serves them.
  const Handler* Find(std::string_view method, std::string_view path) const;

  /// Where a GET for a route's path plus a final "/" is sent: the path without that "/", behind
  /// the cleaned X-Forwarded-Prefix when one is given, then "?" and the raw query when there is
  /// one. Nullopt when the request is not such a request.
  std::optional<std::string> TrailingSlashTarget(const Request& request) const;

 private:
  // A handful of routes: a scan is as fast as any map.
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace quenlith::http
