#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlith::server {

struct RequestTarget {
  std::string path;       // percent-decoded
  std::string raw_query;  // after the first "?", as received
};

/// Splits an origin-form ("/a?b"), absolute-form ("http://h/a?b") or "*" target and decodes the
/// path. Fails for anything else or a bad percent escape; the server answers 400 then.
[[nodiscard]] Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace quenlith::server
