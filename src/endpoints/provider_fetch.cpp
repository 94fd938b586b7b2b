/*
 * Adapts the token client to the fetch function that identity verification uses for the provider's
 * documents. The returned function sends a GET and reports through `done` either the body with its
 * cache header or one error text. It holds the client by reference, so the client must outlive it.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "endpoints/endpoints.h"
#include "http/status.h"
#include "text/quote.h"

namespace quenlith::endpoints {

identity::Fetch ProviderFetch(token_exchange::TokenClient& token_client) {
  return [&token_client](std::string url, const std::string& bearer,
                         std::function<void(Result<identity::FetchedDocument>)> done) {
    // Copied before `url` is moved into the request, because the error texts in the callback still
    // need it.
    std::string address = url;
    token_exchange::TokenRequest request{
        .url = std::move(url),
        .content_type = {},
        .method = token_exchange::TokenRequest::Method::kGet,
        .authorization = bearer.empty() ? std::string() : "Bearer " + bearer,
        // Each document gets the token request's default limit.
        .time_limit = kTokenTimeLimit,
        .body_limit = kProviderAnswerLimit,
    };
    token_client.Send(std::move(request), [address = std::move(address), done = std::move(done)](
                                              token_exchange::TokenResult result) {
      if (!result) return done(Fail(result.error().message));
      if (result->status != http::status::kOk) {
        return done(Fail(fmt::format("Get {}: {}", text::Quote(address), result->status_line)));
      }
      // A cut-off body is refused even with status 200: part of a document must not pass for the
      // whole.
      if (result->body_truncated) {
        return done(Fail(fmt::format("Get {}: the answer is larger than {} bytes",
                                     text::Quote(address), kProviderAnswerLimit)));
      }
      done(identity::FetchedDocument{.body = std::move(result->body),
                                     .cache_control = std::move(result->cache_control)});
    });
  };
}

}  // namespace quenlith::endpoints
