#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/clock.h"
#include "endpoints/sign_in_judge.h"
#include "http/request_context.h"
#include "identity/identity_check.h"
#include "metrics/observer.h"
#include "records/store.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/token_client.h"

namespace quenlith::endpoints {

/// What device sign-ins work with, chosen at start-up. `store` and `token_client` must outlive
/// the DeviceFlow's Stop.
struct DeviceFlowParts {
  records::Store& store;
  token_exchange::TokenClient& token_client;
  /// How the device authorization request and each token request authenticate the client.
  std::shared_ptr<const token_exchange::ClientAuthentication> client_authentication;
  /// How a token answer is judged: as a callback's, the device code binding it in place of a
  /// nonce.
  std::shared_ptr<SignInJudge> judge;
  /// Where the provider's endpoints are discovered.
  std::shared_ptr<identity::IdentityVerifier> provider;
  /// Where sign-ins and refusals are reported.
  metrics::Observer* observer = &metrics::NoObserver();
  /// The longest a token request of a poll may take.
  std::chrono::milliseconds token_time_limit = token_exchange::kTokenTimeLimit;
  /// The steady clock of the deadlines; the polls wait on timers of the machine's steady clock,
  /// so only the machine's clock fits.
  std::shared_ptr<const Clock> clock = SystemClock();
  /// Seconds a record stays readable after the attempt's final save; only the memory cost of
  /// the store depends on it.
  std::chrono::seconds expiry_grace{10};
};

/// Device sign-ins (RFC 8628): starts them for GET /requestOIDC?flow=device and asks the
/// provider's token endpoint for each at its interval, on timers of one I/O thread shared by
/// every attempt, until a final answer or the code's expiry. Safe for concurrent use.
class DeviceFlow {
 public:
  explicit DeviceFlow(DeviceFlowParts parts);
  /// Stops, if Stop has not run.
  ~DeviceFlow();  // NOLINT(bugprone-exception-escape)

  DeviceFlow(const DeviceFlow&) = delete;
  DeviceFlow& operator=(const DeviceFlow&) = delete;

  /// GET /requestOIDC?flow=device&appid=...[&user=...]: asks the provider for a device code,
  /// stores the attempt and answers its uuid and user code (200), or 502 when the provider
  /// names no device endpoint or refuses; the answer is deferred.
  void Start(http::RequestContext& context);

  /// Stops asking: pending attempts stay as stored until they expire; answers still in flight
  /// are dropped. Call before the token client goes.
  void Stop();

  /// The attempts being asked for now.
  std::size_t Pending() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlith::endpoints
