#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quenlith::metrics {

/// How one token exchange ended.
enum class TokenOutcome {
  kAccepted,      // the endpoint answered 200
  kRejected,      // the endpoint answered another status
  kBuildFailure,  // no request could be made from the address
  kTimeLimit,     // the exchange's time limit passed
  kSendFailure,   // any other transport failure: connection, TLS, redirects
  kReadFailure,   // a 200 answer whose body could not be read
};
inline constexpr std::size_t kTokenOutcomes = 6;

/// What the service reports as it works. Code that counts takes an `Observer*` (null when
/// nothing is counted) from whoever builds it; only start-up knows the implementation.
class Observer {
 public:
  virtual ~Observer() = default;

  /// A connection to the service's port was accepted, or has gone.
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  /// One answered request: its decoded path, status and time from reading to answering.
  virtual void RequestDone(std::string_view path, int status,
                           std::chrono::nanoseconds duration) = 0;

  /// /requestOIDC handed out a link; a callback marked its attempt authenticated.
  virtual void LoginStarted() = 0;
  virtual void LoginAuthenticated() = 0;
  /// A login turned down after the exchange; `reason` is a short fixed word (a label value).
  virtual void LoginRefused(std::string_view reason) = 0;

  /// A token exchange ended, `duration` after it was sent.
  virtual void TokenExchangeDone(TokenOutcome outcome, std::chrono::nanoseconds duration) = 0;
  /// The store refused a new record because it held its maximum.
  virtual void StoreCapacityRefusal() = 0;
};

}  // namespace quenlith::metrics
