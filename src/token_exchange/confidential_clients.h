#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "crypto/signing.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/clients_file.h"
#include "token_exchange/token_client.h"

namespace quenlith::token_exchange {

/// The client assertion's type, as the form names it (RFC 7523 section 2.2).
inline constexpr std::string_view kJwtBearerAssertionType =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

/// How long a client assertion is valid after it is made.
inline constexpr std::chrono::seconds kAssertionLifetime{60};

/// What a client assertion says.
struct AssertionClaims {
  std::string_view client_id;  ///< `iss` and `sub`
  std::string_view audience;   ///< `aud`, one string: the token endpoint's address
  std::string_view id;         ///< `jti`
  std::int64_t issued_at = 0;  ///< `iat`, seconds since the epoch; `exp` is kAssertionLifetime on
};

/// The compact JWS of a client assertion signed with `key`: the header {"alg","typ":"JWT"} and
/// "kid" when `key_id` is not empty; the claims iss, sub, aud, jti, iat and exp. Fails when the
/// key cannot sign.
[[nodiscard]] Result<std::string> SignClientAssertion(const AssertionClaims& claims,
                                                      const crypto::SigningKey& key,
                                                      std::string_view key_id);

/// Clients that prove themselves as the clients file says; a client it does not name stays a
/// public client. Safe for concurrent use.
class ConfidentialClients final : public ClientAuthentication {
 public:
  /// Fills the given bytes with secure random data (crypto::FillRandom in production).
  using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

  ConfidentialClients(ClientTable clients, std::shared_ptr<const Clock> clock, RandomSource random)
      : clients_(std::move(clients)), clock_(std::move(clock)), random_(std::move(random)) {}

  /// True for a client the file names.
  [[nodiscard]] bool Confidential(std::string_view client_id) const override {
    return clients_.contains(client_id);
  }

  /// Admits any address for a client the file does not name; for one it names, an address in
  /// the client's provider. Fails with "url lies outside the provider of client <id>".
  [[nodiscard]] Result<void> Admits(std::string_view client_id,
                                    std::string_view token_address) const override;

  /// client_secret_basic: `authorization` becomes "Basic " and the base64 of the form-encoded
  /// client id, ":" and the form-encoded secret (RFC 6749 section 2.3.1). client_secret_post:
  /// "&client_secret=<secret>" appended to the form. private_key_jwt: "&client_assertion_type=
  /// ...&client_assertion=<jws>" appended, the assertion's audience `token_endpoint`. Fails,
  /// without quoting any secret and with nothing attached, when `request.url` or
  /// `token_endpoint` lies outside the client's provider or no assertion can be made.
  [[nodiscard]] Result<void> Apply(std::string_view client_id, std::string_view token_endpoint,
                                   TokenRequest& request) const override;

 private:
  ClientTable clients_;
  std::shared_ptr<const Clock> clock_;  // for the assertions' times
  RandomSource random_;
};

}  // namespace quenlith::token_exchange
