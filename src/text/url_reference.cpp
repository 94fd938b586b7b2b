/*
 * Resolves a relative URL by starting from a copy of the reference and filling in from the base
 * what the reference leaves out. A reference with a scheme or an authority keeps its own, and only
 * its path is normalized. Otherwise the path is taken from the base, used as written or merged,
 * and then set on the copy.
 */
#include "text/url_reference.h"

#include <string>
#include <string_view>

namespace quenlith::text {
namespace {

// Drops the last segment of `output` and the "/" before it.
void DropLastSegment(std::string& output) {
  // Without a slash the whole output goes, and an empty output stays empty, so ".." above the root
  // climbs no further.
  const auto slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4, on an escaped path.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      // Two characters go in both cases, so "/./x" leaves "/x" with its slash still leading the
      // next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      output.push_back('/');
      input = {};
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      DropLastSegment(output);
    } else if (input == "/..") {
      DropLastSegment(output);
      output.push_back('/');
      input = {};
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 so that a leading "/" goes with its segment: "/a/b" moves "/a" and
      // leaves "/b". Each pass takes at least one character, which ends the loop.
      const auto end = input.find('/', 1);
      output.append(input.substr(0, end));
      input.remove_prefix(end == std::string_view::npos ? input.size() : end);
    }
  }
  return output;
}

bool HasAuthority(const Url& url) { return !url.host.empty() || url.user.has_value(); }

// The flag counts even when the query text is empty, so such a reference does not inherit the
// base's query.
bool HasQuery(const Url& url) { return url.force_query || !url.raw_query.empty(); }

// RFC 3986 section 5.2.3: the reference's path appended to the base path's directory.
std::string MergePaths(const Url& base, std::string_view reference_path) {
  const std::string base_path = base.EscapedPath();
  // The added slash keeps a path such as "x" from running into the host.
  if (HasAuthority(base) && base_path.empty()) return "/" + std::string(reference_path);
  const auto slash = base_path.rfind('/');
  if (slash == std::string::npos) return std::string(reference_path);
  // Base "/a/b" and reference "c" give "/a/c"; the slash itself is kept.
  return base_path.substr(0, slash + 1) + std::string(reference_path);
}

}  // namespace

Result<Url> ResolveReference(const Url& base, const Url& reference) {
  Url target = reference;
  if (!reference.scheme.empty()) {
    if (!reference.opaque.empty()) return target;
    if (auto set = target.SetEscapedPath(RemoveDotSegments(reference.EscapedPath())); !set) {
      return std::unexpected(set.error());
    }
    return target;
  }
  if (base.scheme.empty() || !base.opaque.empty()) {
    return Fail("a relative reference needs an absolute, hierarchical base");
  }
  target.scheme = base.scheme;
  if (HasAuthority(reference)) {
    if (auto set = target.SetEscapedPath(RemoveDotSegments(reference.EscapedPath())); !set) {
      return std::unexpected(set.error());
    }
    return target;
  }
  target.user = base.user;
  target.host = base.host;
  target.omit_host = base.omit_host;
  const std::string reference_path = reference.EscapedPath();
  std::string path;
  if (reference_path.empty()) {
    path = base.EscapedPath();
    // The base's query is inherited only here, where the reference has neither path nor query.
    if (!HasQuery(reference)) {
      target.raw_query = base.raw_query;
      target.force_query = base.force_query;
    }
  } else if (reference_path.starts_with('/')) {
    path = RemoveDotSegments(reference_path);
  } else {
    path = RemoveDotSegments(MergePaths(base, reference_path));
  }
  if (auto set = target.SetEscapedPath(path); !set) return std::unexpected(set.error());
  return target;
}

}  // namespace quenlith::text
