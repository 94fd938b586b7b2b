#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/proxy_environment.h"

namespace quenlith::platform {

/// One form POST to an identity provider's token endpoint.
struct TokenRequest {
  std::string url;
  std::string content_type;
  std::string body;
  std::chrono::milliseconds time_limit{10'000};
};

/// The final answer, after redirects. Its body has been read to the end and dropped.
struct TokenResponse {
  int status = 0;
  /// Status code, a blank and the reason phrase, as the endpoint sent it
  /// (the standard phrase when the protocol carries none, as in HTTP/2).
  std::string status_line;
};

struct TokenFailure {
  enum class Kind {
    kBuild,     // the request could not be made from the address
    kSend,      // no final answer header: transport, TLS, time limit, too many redirects
    kReadBody,  // the final answer (status 200) arrived but its body could not be read
  };
  Kind kind;
  /// For kSend: "Post \"<address>\": <reason>".
  std::string message;
};

using TokenResult = std::expected<TokenResponse, TokenFailure>;

/// Sends token requests without blocking the caller. Completions run on a thread of the
/// client's own; they must not block.
class TokenClient {
 public:
  /// Stops the client's thread promptly. Exchanges still in flight complete first, on that
  /// thread, with a kSend failure whose reason is "context canceled".
  virtual ~TokenClient() = default;
  /// Starts the exchange and returns at once; `done` is called exactly once.
  /// A final answer other than 200 completes as soon as its header is in (its body is not read).
  virtual void Post(TokenRequest request, std::function<void(TokenResult)> done) = 0;
};

/// The platform's client, with its settings read from `environment` once, here: proxies
/// (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case names) and the trusted roots
/// (the system's, or SSL_CERT_FILE and SSL_CERT_DIR where set). Make one per process.
std::unique_ptr<TokenClient> MakeTokenClient(const EnvironmentLookup& environment);

/// The platform's client, set up from the process environment.
inline std::unique_ptr<TokenClient> MakeTokenClient() {
  return MakeTokenClient(ProcessEnvironmentLookup());
}

}  // namespace quenlith::platform
