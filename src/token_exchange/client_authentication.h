#pragma once

#include <string_view>

#include "common/error.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {

/// How a request to the provider's token endpoint authenticates the client it is made for.
/// Chosen once at start-up; safe for concurrent use.
class ClientAuthentication {
 public:
  virtual ~ClientAuthentication() = default;

  /// True when requests made for `client_id` carry its credentials.
  [[nodiscard]] virtual bool Confidential(std::string_view client_id) const = 0;

  /// Succeeds when `client_id`'s token requests may go to `token_address`; fails with the
  /// reason, in words for the caller, when the client may not use that provider.
  [[nodiscard]] virtual Result<void> Admits(std::string_view client_id,
                                            std::string_view token_address) const = 0;

  /// Adds to `request`, a form POST made for `client_id` to `request.url` at the provider whose
  /// token endpoint is `token_endpoint` (the same address for a token request), what
  /// authenticates that client: an `authorization` value, or fields appended to the encoded
  /// form after its own. Fails with the reason, leaving `request` as it was, when no
  /// authentication can be made or when Admits refuses either address; the request is then not
  /// to be sent.
  [[nodiscard]] virtual Result<void> Apply(std::string_view client_id,
                                           std::string_view token_endpoint,
                                           TokenRequest& request) const = 0;
};

/// A public client: the form names the client and nothing proves it, so the request stays as
/// it is.
class PublicClient final : public ClientAuthentication {
 public:
  /// False: no client has credentials.
  [[nodiscard]] bool Confidential(std::string_view /*client_id*/) const override { return false; }

  /// Admits every address: nothing secret goes with the request.
  [[nodiscard]] Result<void> Admits(std::string_view /*client_id*/,
                                    std::string_view /*token_address*/) const override {
    return {};
  }

  /// Never fails and changes nothing.
  [[nodiscard]] Result<void> Apply(std::string_view /*client_id*/,
                                   std::string_view /*token_endpoint*/,
                                   TokenRequest& /*request*/) const override {
    return {};
  }
};

}  // namespace quenlith::token_exchange
