#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/environment_lookup.h"

namespace quenlith::token_exchange {

/// The whole time a request to the provider may take by default, redirects and the answer
/// included.
inline constexpr std::chrono::milliseconds kTokenTimeLimit{10'000};

/// One request to an identity provider: a form POST to its token endpoint, or a GET of one of
/// its documents.
struct TokenRequest {
  enum class Method { kPost, kGet };

  std::string url;
  std::string content_type;
  std::string body{};
  /// kGet sends neither `body` nor `content_type`.
  Method method = Method::kPost;
  /// The value of an Authorization field ("Bearer ...", "Basic ..."), when not empty. It goes
  /// only to the origin (scheme, host and port) of `url`: a redirect elsewhere drops it.
  std::string authorization{};
  /// The whole exchange, redirects and the answer's body included; 0 or less: none.
  std::chrono::milliseconds time_limit = kTokenTimeLimit;
  /// Bytes of an accepted (200) answer's body to keep; 0 reads it to the end and keeps nothing.
  std::size_t body_limit = 0;
  /// Bytes of a 400 or 401 answer's body (an OAuth error answer) to keep; 0: such an answer
  /// completes as soon as its header is in, as any other status but 200.
  std::size_t error_body_limit = 0;
};

/// The final answer, after redirects.
struct TokenResponse {
  int status = 0;
  /// Status code, a blank and the reason phrase, as the endpoint sent it
  /// (the standard phrase when the protocol carries none, as in HTTP/2).
  std::string status_line;
  /// Up to `body_limit` bytes of a 200 answer's body, or with `error_body_limit` up to that many
  /// of a 400 or 401 answer's; empty for any other status.
  std::string body{};
  bool body_truncated = false;
  /// The final answer's Cache-Control fields, joined by ", "; empty when none.
  std::string cache_control{};
};

struct TokenFailure {
  enum class Kind {
    kBuild,     // the request could not be made from the address
    kSend,      // no final answer header: transport, TLS, time limit, too many redirects
    kReadBody,  // the final answer (status 200) arrived but its body could not be read
  };
  Kind kind;
  /// kSend: "Post \"<address>\": <reason>" ("Get ..." for a GET). kBuild and kReadBody: the
  /// reason alone.
  std::string message;
};

using TokenResult = std::expected<TokenResponse, TokenFailure>;

/// Sends token requests without blocking the caller.
class TokenClient {
 public:
  /// Exchanges still in flight complete first, with a kSend failure saying they were canceled.
  virtual ~TokenClient() = default;
  /// Starts the exchange (whatever its method) and returns at once; `done` is called exactly once,
  /// on a thread of the client's own, or on the caller's before Send returns when the request fails
  /// before anything is sent. A final answer other than 200 completes as soon as its header is in,
  /// unless its body is asked for (`error_body_limit`).
  virtual void Send(TokenRequest request, std::function<void(TokenResult)> done) = 0;
};

/// The client over the platform's transport, with its settings read from `environment` once,
/// here: proxies (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case names) and the trusted
/// roots (the system's, or SSL_CERT_FILE and SSL_CERT_DIR where set). Make one per process.
std::unique_ptr<TokenClient> MakeTokenClient(const platform::EnvironmentLookup& environment);

/// The client, set up from the process environment.
inline std::unique_ptr<TokenClient> MakeTokenClient() {
  return MakeTokenClient(platform::ProcessEnvironmentLookup());
}

}  // namespace quenlith::token_exchange
