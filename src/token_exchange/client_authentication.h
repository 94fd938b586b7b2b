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

  /// Adds to `request`, a form POST to the token endpoint at `request.url` made for
  /// `client_id`, what authenticates that client: an `authorization` value, or fields appended
  /// to the encoded form after its own. Fails with the reason when no authentication can be
  /// made; the request is then not to be sent.
  [[nodiscard]] virtual Result<void> Apply(std::string_view client_id,
                                           TokenRequest& request) const = 0;
};

/// A public client: the form names the client and nothing proves it, so the request stays as
/// it is.
class PublicClient final : public ClientAuthentication {
 public:
  /// Never fails and changes nothing.
  [[nodiscard]] Result<void> Apply(std::string_view /*client_id*/,
                                   TokenRequest& /*request*/) const override {
    return {};
  }
};

}  // namespace quenlith::token_exchange
