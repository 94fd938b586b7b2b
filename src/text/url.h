#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "text/url_host.h"

namespace quenlith::text {

/// User information of a URL ("user" or "user:password"), decoded.
struct UrlUserInfo {
  std::string username;
  std::string password;
  bool has_password = false;
};

/// A parsed URL, split the way the identity provider's addresses are read and written back:
/// [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque[?query][#fragment].
struct Url {
  std::string scheme;  // as written (not lower-cased)
  std::string opaque;  // the rest after "scheme:" when it does not start with "/"
  std::optional<UrlUserInfo> user;
  std::string host;      // decoded, with ":port" when one was written
  std::string path;      // decoded
  std::string raw_path;  // the path as written, kept only when it differs from the default encoding
  bool omit_host = false;    // "scheme:/path": no empty authority is written back
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // as written, without the "?"
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written, kept only when it differs from the default encoding

  /// The path in escaped form: `raw_path` when it is a valid encoding of `path`, otherwise
  /// `path` with the characters a path cannot hold percent-encoded.
  std::string EscapedPath() const;

  /// The fragment in escaped form, chosen like `EscapedPath`.
  std::string EscapedFragment() const;

  /// The URL written back as text.
  std::string String() const;

  /// Sets `path` and `raw_path` from an escaped path; fails on a bad percent-escape and then
  /// leaves the URL unchanged.
  [[nodiscard]] Result<void> SetEscapedPath(std::string_view escaped);
};

/// Parses `raw` as an absolute URL or a relative reference. Fails on control characters before
/// the fragment, malformed percent-escapes, a ":" with no scheme before it, a colon in the first
/// segment of a relative path, and hosts with characters a host cannot hold or a bad port.
[[nodiscard]] Result<Url> ParseUrl(std::string_view raw);

/// `base` with `element` appended to its escaped path: joined with "/" and cleaned (runs of "/"
/// collapse, "." goes, ".." removes the segment before it but never climbs above the root); a
/// final "/" of `element` stays. Percent-escapes of both parts stay as written. When the joined
/// path is not a valid escaped path, `base` comes back unchanged.
Url JoinUrlPath(const Url& base, std::string_view element);

/// `url` written back as text with a password replaced by "***", for messages and logs.
std::string RedactedString(const Url& url);

}  // namespace quenlith::text
