#pragma once

#include <string>
#include <string_view>

namespace quenlith::http {

/// The target a redirect answer points to. A target with a scheme or a host (or one that does
/// not parse as a URL reference) comes back unchanged. Otherwise it is made absolute against
/// `request_path` (the decoded path of the request): a target not starting with "/" goes behind
/// the request path's directory, then the part before any "?" is cleaned as a path, keeping a
/// final "/"; the query part stays as it is.
std::string ResolveRedirectTarget(std::string_view target, std::string_view request_path);

/// `text` with every byte of value 0x80 or more written as "%" and two lower-case hex digits,
/// as it goes into a Location header.
std::string HexEscapeNonAscii(std::string_view text);

/// `text` with & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view text);

/// The body of a redirect answer to GET: an anchor to the (resolved) target named by the
/// status's reason phrase, then "." and two line feeds.
std::string RedirectBody(int status, std::string_view target);

}  // namespace quenlith::http
