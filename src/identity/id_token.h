#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/groups.h"

namespace quenlith::identity {

/// Why an ID token was not accepted.
enum class TokenFault {
  kMalformed,        // not a compact JWS with a JSON header and claims
  kAlgorithm,        // an algorithm outside the allowed asymmetric ones ("none", HMAC, ...)
  kUnknownKey,       // no key of the set fits the token's kid and algorithm
  kSignature,        // the signature does not verify
  kIssuer,           // iss differs from the expected issuer
  kAudience,         // aud does not contain the client id
  kAuthorizedParty,  // azp missing while aud has several values, or different from the client id
  kExpired,          // exp passed (beyond the leeway) or missing
  kIssuedInFuture,   // iat in the future (beyond the leeway) or missing
  kNonce,            // nonce missing or different
  kSubject,          // sub missing, empty or not a string
};

/// A refusal: its kind, and a short reason in plain words that never quotes the token.
struct TokenRefusal {
  TokenFault fault;
  std::string reason;
};

/// The provider's signing keys, read from its JWKS document. Cheap to copy; safe to share
/// between threads once made.
class KeySet {
 public:
  class Keys;
  KeySet() = default;
  explicit KeySet(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}
  const Keys* keys() const { return keys_.get(); }

 private:
  std::shared_ptr<const Keys> keys_;
};

/// The signing keys of a JWKS document (RSA and EC P-256/P-384/P-521 public keys; keys of other
/// types or uses are skipped). Fails when the text is not a JSON object with a "keys" array.
[[nodiscard]] Result<KeySet> ParseKeySet(std::string_view jwks_json);

/// What a verified token must match.
/// What binds an ID token to the attempt it answers.
enum class TokenBinding {
  kNonce,       // the token's `nonce` equals the attempt's
  kDeviceCode,  // a device code only the service holds was redeemed: the token has no nonce
};

struct TokenExpectations {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  TokenBinding binding = TokenBinding::kNonce;
  std::chrono::system_clock::time_point now;
  std::chrono::seconds leeway{60};
  /// The groups claim to read (a name or dotted path, see GroupsInJson); empty: none is read.
  std::string groups_claim{};
};

/// The claims of a token that passed every check.
struct VerifiedIdToken {
  std::string subject;
  /// Every claim whose value is a JSON string, by name.
  std::map<std::string, std::string, std::less<>> string_claims;
  /// auth_time, when the token carries it as a number (whole seconds, fractions dropped).
  std::optional<std::chrono::system_clock::time_point> auth_time{};
  /// The claim TokenExpectations::groups_claim names; kAbsent when it names none.
  GroupsClaim groups{};
};

/// Verifies a compact-serialised ID token (OpenID Connect Core 1.0, 3.1.3.7): an RS256/384/512,
/// PS256/384/512 or ES256/384/512 signature by a key of `keys` (by kid, or, without kid, any
/// key of the algorithm's type), then iss, aud, azp, exp, iat, nonce and sub against `expected`.
[[nodiscard]] std::expected<VerifiedIdToken, TokenRefusal> VerifyIdToken(
    std::string_view compact, const KeySet& keys, const TokenExpectations& expected);

}  // namespace quenlith::identity
