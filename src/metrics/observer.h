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

/// Why a login attempt was turned down after it started.
enum class Refusal {
  kProviderError,       // the provider answered the sign-in with an error
  kTokenRequestFailed,  // no usable token answer
  kUnverified,          // the identity could not be verified
  kDifferentUser,       // someone else than the caller's user signed in
  kNotAllowed,          // refused by the rules of who may get in
  kSignInDenied,        // the user turned a device sign-in down
  kCodeExpired,         // a device code ran out
};
inline constexpr std::size_t kRefusals = 7;

/// The label value of `refusal` in the metrics: a short fixed word.
std::string_view RefusalLabel(Refusal refusal);

/// What the service reports as it works. Code that counts takes an `Observer&` from whoever
/// builds it (NoObserver when nothing is counted); only start-up knows the implementation.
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
  /// A login turned down after it started.
  virtual void LoginRefused(Refusal refusal) = 0;

  /// A token exchange ended, `duration` after it was sent.
  virtual void TokenExchangeDone(TokenOutcome outcome, std::chrono::nanoseconds duration) = 0;
  /// The store refused a new record because it held its maximum.
  virtual void StoreCapacityRefusal() = 0;
};

/// An observer that counts nothing, for a service without metrics.
Observer& NoObserver();

}  // namespace quenlith::metrics
