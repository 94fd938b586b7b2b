#pragma once

#include <string>
#include <string_view>

namespace quenlith::text {

/// The shortest path equal to `path` by purely lexical rules: runs of "/" become one, "."
/// segments go, ".." removes the segment before it (never above the root of a rooted path), and
/// a final "/" goes. An empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace quenlith::text
