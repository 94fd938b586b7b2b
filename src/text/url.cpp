/*
 * Parses URL text into a `Url`, writes it back, joins paths and masks passwords. ParseUrl cuts at
 * the first "#"; ParseBeforeFragment then takes off the scheme, the query and the authority in
 * that order, and what is left is the path. Path and fragment are held decoded, with a raw copy
 * beside them only when the default encoding would not give the text back. The writing methods
 * test that copy against the decoded value before they use it. Errors travel up as `Result`
 * values, so a failed parse yields no half-filled `Url`.
 */
#include "text/url.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "text/ascii.h"
#include "text/path_clean.h"
#include "text/quote.h"
#include "text/url_escaping.h"

namespace quenlith::text {
namespace {

using Part = UrlPart;

bool HasControlByte(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a byte such as 0xC3 would be negative where `char` is signed and would
    // count as below 0x20.
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return false;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Splits off "scheme:"; text that does not start like a scheme has none.
Result<SchemeSplit> SplitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAsciiLetter(c)) {
      continue;
    }
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme has to open with a letter, so "1a:b" comes back whole, without one.
      if (i == 0) {
        return SchemeSplit{{}, raw};
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return Fail("missing protocol scheme");
      }
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

// Takes the port with its colon. A bare ":" passes, and only digits are checked, not the range;
// ParseUrlPort applies that.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port.front() != ':') {
    return false;
  }
  for (const char c : port.substr(1)) {
    if (!IsAsciiDigit(c)) {
      return false;
    }
  }
  return true;
}

// Checks the port, then decodes the host with brackets and port still in it. A zone allows other
// escapes than the address around it, so the text is decoded in three pieces: "[fe80::1%25en0]:80"
// is cut into "[fe80::1", "%25en0" and "]:80" and gives "[fe80::1%en0]:80".
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Fail("missing ']' in host");
    }
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = UnescapeUrlPart(host.substr(0, zone), Part::kHost);
      if (!before) {
        return before;
      }
      auto zone_text = UnescapeUrlPart(host.substr(zone, close - zone), Part::kZone);
      if (!zone_text) {
        return zone_text;
      }
      auto after = UnescapeUrlPart(host.substr(close), Part::kHost);
      if (!after) {
        return after;
      }
      return *before + *zone_text + *after;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return UnescapeUrlPart(host, Part::kHost);
}

// Characters user information may hold as written; anything else (non-ASCII too) is refused.
constexpr std::string_view kUserInfoExtras = "-._:~!$&'()*+,;=%@";

// Runs before decoding, so "%" has to be accepted here. "@" is accepted because the authority is
// cut at its last "@", which leaves earlier ones in the user information.
bool ValidUserInfo(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return IsAsciiAlphanumeric(c) || kUserInfoExtras.find(c) != std::string_view::npos;
  });
}

// Fills `host` and, when there is an "@", `user`. The first ":" of the user information starts the
// password: "u:a:b@h" gives the name "u" and the password "a:b". `host` is already set when the
// user information fails, so the caller must drop `url` on an error.
Result<void> ParseAuthority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) {
    return Fail(host.error().message);
  }
  url.host = std::move(*host);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view info = authority.substr(0, at);
  if (!ValidUserInfo(info)) {
    return Fail("invalid user information");
  }
  UrlUserInfo user;
  const std::size_t colon = info.find(':');
  auto name = UnescapeUrlPart(info.substr(0, colon), Part::kUserPassword);
  if (!name) {
    return Fail(name.error().message);
  }
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = UnescapeUrlPart(info.substr(colon + 1), Part::kUserPassword);
    if (!password) {
      return Fail(password.error().message);
    }
    user.password = std::move(*password);
    // Set for an empty password too, so that "user:@host" is written back with its colon.
    user.has_password = true;
  }
  url.user = std::move(user);
  return {};
}

// Decodes before it assigns, so a bad escape leaves both fragment fields as they were.
Result<void> SetFragment(Url& url, std::string_view raw) {
  auto fragment = UnescapeUrlPart(raw, Part::kFragment);
  if (!fragment) {
    return Fail(fragment.error().message);
  }
  url.raw_fragment =
      EscapeUrlPart(*fragment, Part::kFragment) == raw ? std::string() : std::string(raw);
  url.fragment = std::move(*fragment);
  return {};
}

Result<Url> ParseBeforeFragment(std::string_view raw) {
  if (HasControlByte(raw)) {
    return Fail("control character in URL");
  }
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = SplitScheme(raw);
  if (!split) {
    return std::unexpected(split.error());
  }
  url.scheme = std::string(split->scheme);
  std::string_view rest = split->rest;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:user@host).
      url.opaque = std::string(rest);
      // The query is already cut off here: "mailto:a@b?x=1" has the opaque part "a@b" and the
      // query "x=1".
      return url;
    }
    // "a:b/c" would read as a scheme, so a relative reference may not look like one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto parsed = ParseAuthority(authority, url); !parsed) {
      return std::unexpected(parsed.error());
    }
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }

  if (auto set = url.SetEscapedPath(rest); !set) {
    return std::unexpected(set.error());
  }
  return url;
}

std::string UserInfoString(const UrlUserInfo& user) {
  std::string out = EscapeUrlPart(user.username, Part::kUserPassword);
  if (user.has_password) {
    out.push_back(':');
    out += EscapeUrlPart(user.password, Part::kUserPassword);
  }
  return out;
}

}  // namespace

// The fields are public, so `path` may have changed since `raw_path` was set. Decoding the raw
// text and comparing keeps a stale copy from being written.
std::string Url::EscapedPath() const {
  if (!raw_path.empty() && IsValidEncodedUrlPart(raw_path, Part::kPath)) {
    if (auto decoded = UnescapeUrlPart(raw_path, Part::kPath); decoded && *decoded == path) {
      return raw_path;
    }
  }
  // The default encoding would turn "*" into "%2A", and ParseUrl stores a bare "*" without a
  // `raw_path`.
  if (path == "*") {
    return "*";
  }
  return EscapeUrlPart(path, Part::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && IsValidEncodedUrlPart(raw_fragment, Part::kFragment)) {
    if (auto decoded = UnescapeUrlPart(raw_fragment, Part::kFragment);
        decoded && *decoded == fragment) {
      return raw_fragment;
    }
  }
  return EscapeUrlPart(fragment, Part::kFragment);
}

// "/a%2Fb" decodes to "/a/b", which would encode as "/a/b", so the raw text is kept and the
// escaped slash survives. "/a%20b" encodes back to itself and needs no copy.
Result<void> Url::SetEscapedPath(std::string_view escaped) {
  auto decoded = UnescapeUrlPart(escaped, Part::kPath);
  if (!decoded) {
    return Fail(decoded.error().message);
  }
  // Keep the text as written only when the default encoding would not give it back.
  raw_path = EscapeUrlPart(*decoded, Part::kPath) == escaped ? std::string() : std::string(escaped);
  path = std::move(*decoded);
  return {};
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // The flag counts only while host and user are empty; setting either one brings "//" back.
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          out += "//";
        }
        if (user) {
          out += UserInfoString(*user);
          out.push_back('@');
        }
        out += EscapeUrlPart(host, Part::kHost);
      }
    }
    const std::string escaped_path = EscapedPath();
    // Keeps a rootless path from running into the host: "h" and "a" give "h/a". JoinUrlPath can
    // leave such a path when the base has none.
    if (!escaped_path.empty() && escaped_path.front() != '/' && !host.empty()) {
      out.push_back('/');
    }
    // A leading segment with ":" would read as a scheme; "./" keeps it a path.
    if (out.empty() &&
        escaped_path.substr(0, escaped_path.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

Result<Url> ParseUrl(std::string_view raw) {
  // With no "#", `hash` is npos and substr below takes the whole text.
  const std::size_t hash = raw.find('#');
  auto url = ParseBeforeFragment(raw.substr(0, hash));
  if (!url || hash == std::string_view::npos) {
    return url;
  }
  const std::string_view fragment = raw.substr(hash + 1);
  if (fragment.empty()) {
    return url;
  }
  if (auto set = SetFragment(*url, fragment); !set) {
    return std::unexpected(set.error());
  }
  return url;
}

// Works on the escaped path, so "%2F" in `element` does not split a segment. A base path "a/b"
// with "../../../c" is cleaned as "/a/b/../../../c" to "/c" and comes back as "c".
Url JoinUrlPath(const Url& base, std::string_view element) {
  std::string base_path = base.EscapedPath();
  std::string joined;
  // A relative base stays relative; cleaning it as if rooted keeps ".." from climbing out.
  const bool relative = !base_path.starts_with('/');
  if (relative) {
    base_path.insert(0, 1, '/');
  }
  if (element.empty()) {
    joined = CleanPath(base_path);
  } else {
    joined = CleanPath(base_path + "/" + std::string(element));
  }
  if (relative) {
    joined.erase(0, 1);
  }
  // CleanPath drops a final "/", so it is put back here, except when the result is the root and
  // already ends in one.
  if (element.ends_with('/') && !joined.ends_with('/')) {
    joined.push_back('/');
  }
  // The copy carries over the scheme, host, query and fragment of `base`.
  Url url = base;
  if (!url.SetEscapedPath(joined)) {
    return base;
  }
  return url;
}

std::string RedactedString(const Url& url) {
  std::string written = url.String();
  if (!url.user || !url.user->has_password) {
    return written;
  }
  const auto authority = written.find("//");
  const auto at = written.find('@', authority == std::string::npos ? 0 : authority);
  // Starting past "//" skips the colon that ends the scheme.
  const auto colon = written.find(':', authority == std::string::npos ? 0 : authority + 2);
  if (at == std::string::npos || colon == std::string::npos || colon > at) {
    return written;
  }
  return written.replace(colon + 1, at - colon - 1, "***");
}

}  // namespace quenlith::text
