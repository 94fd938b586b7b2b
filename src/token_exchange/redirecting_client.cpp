/*
 * Runs one token request as a chain of hops and reports its end through one callback. Send fills a
 * shared Exchange and gives the parsed address to StartHop, which checks it, picks the proxy and
 * hands a HopRequest to the hop sender. The completion enters OnHop, which finishes the exchange
 * or goes through FollowRedirect back to StartHop. The Exchange carries what must last from hop to
 * hop, and each pending completion keeps it alive. A failure found before the first hop is sent
 * reaches the callback inside Send, on the caller's thread.
 */
#include "token_exchange/redirecting_client.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/status.h"
#include "text/ascii.h"
#include "text/url_reference.h"
#include "token_exchange/failure_texts.h"

namespace quenlith::token_exchange {
namespace {

using Clock = std::chrono::steady_clock;

// 307 and 308 repeat the request as it was; the others turn it into a GET without body.
bool KeepsMethod(int status) {
  return status == http::status::kTemporaryRedirect || status == http::status::kPermanentRedirect;
}

// Other 3xx codes, such as 300 or 304, count as final answers.
bool IsRedirect(int status) {
  return status == http::status::kMovedPermanently || status == http::status::kFound ||
         status == http::status::kSeeOther || KeepsMethod(status);
}

// Scheme, host and port, the parts whose equality lets a redirect carry the form or the
// Authorization field (RFC 6454).
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const Origin&) const = default;
};

// Lowers scheme and host and fills in the default port, so that under https the hosts "IDP" and
// "idp:443" give equal origins. A host that does not split leaves `host` empty and `port` unset.
Origin OriginOf(const text::Url& url) {
  Origin origin;
  origin.scheme = text::AsciiLowered(url.scheme);
  const std::optional<text::UrlHost> host = text::SplitUrlHost(url.host);
  if (!host) return origin;
  origin.host = text::AsciiLowered(host->name);
  origin.port = text::DefaultPort(origin.scheme);
  if (!host->port.empty()) origin.port = text::ParseUrlPort(host->port);
  return origin;
}

// Why following a redirect from `from` to `to` with `status` is refused, or nothing when it may
// be followed. `location` is the reference as the answer gave it, `form_sent` whether the
// request being redirected carried the form.
std::optional<std::string_view> RedirectRefusal(const text::Url& from, const text::Url& location,
                                                const text::Url& to, int status, bool form_sent) {
  // The password of a Location must never become an Authorization field.
  if (location.user) return kRedirectWithUserInfoReason;
  const Origin origin = OriginOf(from);
  const Origin next = OriginOf(to);
  // Only the step down from https is refused here; http to https passes, and a scheme that is
  // neither is left for StartHop to refuse.
  if (origin.scheme == "https" && next.scheme == "http") return kRedirectToPlainHttpReason;
  // A 307 or 308 would send the form again, so it must stay within the origin; a 302 drops the
  // body first and may leave it.
  if (form_sent && KeepsMethod(status) && origin != next) return kRedirectFormToOtherOriginReason;
  return std::nullopt;
}

// The host a proxy names, for failure texts: the whole address when it does not read.
std::string ProxyHost(const HopProxy& proxy) {
  return proxy.scheme.empty() ? proxy.address : proxy.host;
}

std::string StatusLine(const HopAnswer& answer) {
  if (answer.status_text) return *answer.status_text;
  return fmt::format("{} {}", answer.status, http::ReasonPhrase(answer.status));
}

}  // namespace

// The state of one Send over all its hops. They run one after another, and StartHop leaves it
// alone once a hop is handed over, so it carries no lock.
struct RedirectingTokenClient::Exchange {
  std::string content_type;
  // Shared so that a hop after a 307 or 308 can send the same bytes again.
  std::shared_ptr<const std::string> body;
  std::size_t body_limit = 0;
  std::size_t error_body_limit = 0;
  // Set once in Send, so a redirect does not renew the time; the clock's maximum means no limit.
  Clock::time_point deadline = Clock::time_point::max();
  std::function<void(TokenResult)> done;
  // Stays "Post" even after a 303 has turned the request into a GET.
  std::string_view method_word = "Post";  // the request's own method, in failure texts
  // Once a redirect clears this it stays cleared: a POST answered by 302 and then 307 goes on as a
  // GET.
  bool with_body = true;
  std::string authorization;
  Origin authorization_origin;  // an Authorization field stays within it
  int redirects = 0;
  // The current hop.
  text::Url url;
  std::string address;  // as failure texts show it: no password
  std::string host;     // for name and certificate failures
  std::optional<HopProxy> proxy;

  // Empties `done` before calling it, so a second Finish does nothing.
  void Finish(TokenResult result) {
    if (auto finish = std::exchange(done, nullptr)) finish(std::move(result));
  }

  void FailSend(std::string_view failed_address, std::string_view reason) {
    Finish(std::unexpected(TokenFailure{TokenFailure::Kind::kSend,
                                        SendFailureText(method_word, failed_address, reason)}));
  }
};

RedirectingTokenClient::RedirectingTokenClient(std::unique_ptr<HttpHop> hop,
                                               ProxyEnvironment proxies)
    : proxies_(std::move(proxies)), hop_(std::move(hop)) {}

void RedirectingTokenClient::Send(TokenRequest request, std::function<void(TokenResult)> done) {
  auto exchange = std::make_shared<Exchange>();
  exchange->content_type = std::move(request.content_type);
  exchange->body = std::make_shared<const std::string>(std::move(request.body));
  exchange->body_limit = request.body_limit;
  exchange->error_body_limit = request.error_body_limit;
  if (request.method == TokenRequest::Method::kGet) {
    exchange->method_word = "Get";
    exchange->with_body = false;
  }
  exchange->authorization = std::move(request.authorization);
  if (request.time_limit.count() > 0) exchange->deadline = Clock::now() + request.time_limit;
  exchange->done = std::move(done);

  auto url = text::ParseUrl(request.url);
  if (!url) {
    exchange->Finish(std::unexpected(TokenFailure{
        TokenFailure::Kind::kBuild, InvalidAddressText(request.url, url.error().message)}));
    return;
  }
  // Must be read before `url` is moved away below. Later hops are compared with this first origin,
  // not with the hop before them.
  exchange->authorization_origin = OriginOf(*url);
  StartHop(std::move(exchange), std::move(*url));
}

// Checks scheme, host, port and time in that order; the first that fails ends the exchange with
// nothing sent for this hop.
void RedirectingTokenClient::StartHop(std::shared_ptr<Exchange> exchange, text::Url url) {
  url.scheme = text::AsciiLowered(url.scheme);
  // A fragment names a part of the answer; it is never sent.
  url.fragment.clear();
  url.raw_fragment.clear();
  // Set before the checks, whose failure texts quote it.
  exchange->address = text::RedactedString(url);
  const std::optional<text::UrlHost> host = text::SplitUrlHost(url.host);
  exchange->host = host ? host->name : std::string();

  if (url.scheme != "http" && url.scheme != "https") {
    return exchange->FailSend(exchange->address, UnsupportedSchemeReason(url.scheme));
  }
  if (exchange->host.empty()) {
    return exchange->FailSend(exchange->address, kNoHostReason);
  }
  const bool secure = url.scheme == "https";
  std::optional<std::uint16_t> port = text::DefaultPort(url.scheme);
  // `host` holds a value here, since the empty-name check has turned away a host that did not
  // split. A written port replaces the default: https alone gives 443, with ":8443" it gives 8443.
  if (!host->port.empty()) port = text::ParseUrlPort(host->port);
  if (!port) {
    return exchange->FailSend(exchange->address, InvalidPortReason(host->port));
  }
  // Also ends a redirect chain whose time ran out between two hops.
  if (Clock::now() >= exchange->deadline) {
    return exchange->FailSend(exchange->address, kTimeLimitBeforeHeader);
  }

  std::string whole = url.String();
  HopRequest hop{
      .url = whole,
      .secure = secure,
      .host = exchange->host,
      .port = *port,
      .target = url.EscapedPath(),
      .with_body = exchange->with_body,
      .content_type = exchange->content_type,
      .body = exchange->body,
      .proxy = ProxyForUrl(proxies_, whole),
      .deadline = exchange->deadline,
      .body_limit = exchange->body_limit,
      .error_body_limit = exchange->error_body_limit,
      .authorization =
          OriginOf(url) == exchange->authorization_origin ? exchange->authorization : std::string(),
  };
  // An address without a path is asked for as "/", so with the query "a=1" the target becomes
  // "/?a=1". `force_query` keeps a bare "?" at the end.
  if (hop.target.empty()) hop.target = "/";
  if (url.force_query || !url.raw_query.empty()) hop.target += "?" + url.raw_query;
  // Proxy and address must be stored before the hop is handed over: its completion may run on
  // another thread and reads them for failure texts and for resolving a Location.
  exchange->proxy = hop.proxy;
  exchange->url = std::move(url);
  hop_->Send(std::move(hop), [this, exchange](HopResult result) mutable {
    OnHop(std::move(exchange), std::move(result));
  });
}

void RedirectingTokenClient::OnHop(std::shared_ptr<Exchange> exchange, HopResult result) {
  if (!result) {
    const TransportError& error = result.error();
    // A fault at the proxy names the proxy's host, since the target was not the one that failed.
    const std::string host =
        error.at_proxy && exchange->proxy ? ProxyHost(*exchange->proxy) : exchange->host;
    const std::string reason = TransportReason(error, host);
    if (error.reading_body) {
      return exchange->Finish(std::unexpected(TokenFailure{TokenFailure::Kind::kReadBody, reason}));
    }
    return exchange->FailSend(exchange->address, reason);
  }
  HopAnswer& answer = *result;
  // A redirect status whose Location is absent or empty falls through and is reported as the final
  // answer.
  if (IsRedirect(answer.status) && answer.location && !answer.location->empty()) {
    return FollowRedirect(std::move(exchange), *answer.location, answer.status);
  }
  TokenResponse response{.status = answer.status,
                         .status_line = StatusLine(answer),
                         // The hop reads only the bodies the request asked for.
                         .body = std::move(answer.body),
                         .body_truncated = answer.body_truncated,
                         .cache_control = std::move(answer.cache_control)};
  exchange->Finish(std::move(response));
}

void RedirectingTokenClient::FollowRedirect(std::shared_ptr<Exchange> exchange,
                                            const std::string& location, int status) {
  auto reference = text::ParseUrl(location);
  // A Location that does not parse and one that does not resolve both end up as an error in
  // `next`, so one check covers them and `*reference` is read only after it.
  auto next = reference ? text::ResolveReference(exchange->url, *reference)
                        : Result<text::Url>(std::unexpected(reference.error()));
  if (!next) {
    return exchange->FailSend(exchange->address,
                              UnreadableLocationReason(location, next.error().message));
  }
  if (const auto refusal =
          RedirectRefusal(exchange->url, *reference, *next, status, exchange->with_body)) {
    return exchange->FailSend(exchange->address, *refusal);
  }
  // Tested before counting: with ten allowed, the tenth redirect is followed and the eleventh
  // fails, naming the address that was not visited. StartHop does not run for that address, so its
  // scheme is lowered here.
  if (exchange->redirects == kMaxRedirects) {
    next->scheme = text::AsciiLowered(next->scheme);
    return exchange->FailSend(text::RedactedString(*next), TooManyRedirectsReason());
  }
  ++exchange->redirects;
  exchange->with_body = exchange->with_body && KeepsMethod(status);
  StartHop(std::move(exchange), std::move(*next));
}

}  // namespace quenlith::token_exchange
