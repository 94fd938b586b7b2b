#include "http/redirect.h"

#include "http/status.h"
#include "text/ascii.h"
#include "text/path_clean.h"
#include "text/percent_decode.h"

namespace quenlith::http {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstNonAscii = 0x80;

bool HasValidEscapes(std::string_view text) { return text::PercentDecode(text).has_value(); }

// True when the target must go out as it is: it names a scheme or a host, or it is not a URL
// reference at all (which a browser would not resolve the way we would either). Mirrors the
// URL reference grammar only as far as the outcome depends on it.
bool KeepAsGiven(std::string_view target) {
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstPrintable || byte == kDelete) {
      return true;
    }
  }
  const std::size_t hash = target.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : target.substr(hash + 1);
  std::string_view rest = target.substr(0, hash);
  if (!HasValidEscapes(fragment)) {
    return true;
  }

  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (text::IsAsciiLetter(c)) {
      continue;
    }
    if (text::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      return true;  // a scheme, or a ":" in front with nothing before it
    }
    break;
  }

  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    // A relative path whose first segment holds ":" would read as a scheme.
    const std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return true;
    }
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    const std::size_t at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!host.empty()) {
      return true;
    }
  }
  return !HasValidEscapes(rest);
}

}  // namespace

std::string ResolveRedirectTarget(std::string_view target, std::string_view request_path) {
  if (KeepAsGiven(target)) {
    return std::string(target);
  }
  std::string url;
  if (target.empty() || target.front() != '/') {
    const std::string_view old_path = request_path.empty() ? "/" : request_path;
    const std::size_t slash = old_path.rfind('/');
    url.assign(old_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  }
  url += target;

  const std::size_t question = url.find('?');
  const std::string query = question == std::string::npos ? std::string() : url.substr(question);
  const std::string_view path = std::string_view(url).substr(0, question);
  const bool trailing_slash = path.ends_with('/');
  std::string resolved = text::CleanPath(path);
  if (trailing_slash && !resolved.ends_with('/')) {
    resolved.push_back('/');
  }
  resolved += query;
  return resolved;
}

std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstNonAscii) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(text::kLowerHexDigits[byte >> 4]);
    out.push_back(text::kLowerHexDigits[byte & 0xF]);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RedirectBody(int status, std::string_view target) {
  std::string body = "<a href=\"";
  body += HtmlEscape(target);
  body += "\">";
  body += ReasonPhrase(status);
  body += "</a>.\n\n";
  return body;
}

}  // namespace quenlith::http
