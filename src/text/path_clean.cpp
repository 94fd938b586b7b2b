/*
 * Splits the path at each "/" and rebuilds it from a stack of kept segments, so ".." is settled by
 * the text alone and no file system is asked.
 */
#include "text/path_clean.h"

#include <vector>

namespace quenlith::text {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  // ".." that cannot cancel a segment stays in a relative path; count them apart.
  std::size_t leading_parents = 0;
  std::size_t pos = 0;
  // `<=` allows one more pass for the empty piece after a final "/"; otherwise the last segment
  // sets `pos` to size + 1 and ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") {
      continue;
    }
    // "a/../../b" pops "a", counts one parent and keeps "b", giving "../b"; the rooted "/../b"
    // drops its ".." and gives "/b".
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      } else if (!rooted) {
        ++leading_parents;
      }
      continue;
    }
    segments.push_back(segment);
  }

  std::string out;
  out.reserve(path.size());
  if (rooted) {
    out.push_back('/');
  }
  for (std::size_t i = 0; i < leading_parents; ++i) {
    if (!out.empty() && out.back() != '/') {
      out.push_back('/');
    }
    out += "..";
  }
  for (const std::string_view segment : segments) {
    if (!out.empty() && out.back() != '/') {
      out.push_back('/');
    }
    out += segment;
  }
  return out.empty() ? "." : out;
}

}  // namespace quenlith::text
