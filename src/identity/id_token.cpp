/*
 * Reads a JSON Web Key Set into usable public keys and checks a compact ID token against them and
 * the caller's expectations. ParseKeySet keeps the keys that ReadKey can use, and VerifyIdToken
 * runs its checks in a fixed order: form, signature, issuer, audience, times, nonce, subject. The
 * first check that fails ends the run with a TokenRefusal holding a fault and a reason. The claims
 * are decoded after the signature has verified, so no decision rests on unsigned claims. A token
 * that passes gives back its subject, text claims, sign-in time and groups.
 */
#include "identity/id_token.h"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/rsa_rules.h"
#include "crypto/signature.h"
#include "identity/groups_json.h"
#include "text/base64url.h"

namespace quenlith::identity {
namespace {

using crypto::Digest;
using crypto::SignatureScheme;

// The curves are separate types, so one comparison of types also ties an EC algorithm to its
// curve: ES256 cannot be used with a P-384 key.
enum class KeyType { kRsa, kEcP256, kEcP384, kEcP521 };

// The only algorithms a token may name (RFC 7518 section 3.1, asymmetric ones).
struct Algorithm {
  std::string_view name;
  SignatureScheme scheme;
  Digest digest;
  KeyType key_type;
};

// A name that is not listed here is refused, which covers "none" and the HMAC family such as
// HS256. Adding a row widens what both tokens and keys may name. Note that ES512 goes with P-521:
// the 512 is the digest size, not the curve size.
constexpr std::array kAlgorithms = {
    Algorithm{"RS256", SignatureScheme::kRsaPkcs1, Digest::kSha256, KeyType::kRsa},
    Algorithm{"RS384", SignatureScheme::kRsaPkcs1, Digest::kSha384, KeyType::kRsa},
    Algorithm{"RS512", SignatureScheme::kRsaPkcs1, Digest::kSha512, KeyType::kRsa},
    Algorithm{"PS256", SignatureScheme::kRsaPss, Digest::kSha256, KeyType::kRsa},
    Algorithm{"PS384", SignatureScheme::kRsaPss, Digest::kSha384, KeyType::kRsa},
    Algorithm{"PS512", SignatureScheme::kRsaPss, Digest::kSha512, KeyType::kRsa},
    Algorithm{"ES256", SignatureScheme::kEcdsa, Digest::kSha256, KeyType::kEcP256},
    Algorithm{"ES384", SignatureScheme::kEcdsa, Digest::kSha384, KeyType::kEcP384},
    Algorithm{"ES512", SignatureScheme::kEcdsa, Digest::kSha512, KeyType::kEcP521},
};

// The match is exact, letter case included. The result points into the constant table, so it stays
// valid for the whole run.
const Algorithm* FindAlgorithm(std::string_view name) {
  const auto* found = std::ranges::find(kAlgorithms, name, &Algorithm::name);
  return found == kAlgorithms.end() ? nullptr : found;
}

struct Curve {
  std::string_view name;
  crypto::Curve curve;
  KeyType key_type;
};

constexpr std::array kCurves = {
    Curve{"P-256", crypto::Curve::kP256, KeyType::kEcP256},
    Curve{"P-384", crypto::Curve::kP384, KeyType::kEcP384},
    Curve{"P-521", crypto::Curve::kP521, KeyType::kEcP521},
};

// RFC 7518 section 3.3: RSA keys for signatures have at least 2048 bits.
constexpr std::size_t kSmallestRsaModulusBits = 2048;

// A key as it is matched against tokens. An empty kid never equals a non-empty kid from a token
// header, so such a key serves tokens that name no kid or an empty one.
struct SigningKey {
  std::string kid;  // empty when the JWK names none
  std::string alg;  // empty when the JWK names none
  KeyType type;
  crypto::PublicKey key;
};

}  // namespace

class KeySet::Keys {
 public:
  std::vector<SigningKey> all;
};

namespace {

// Null both when the member is absent and when it is not text, so callers treat the two alike.
const boost::json::string* StringMember(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value == nullptr ? nullptr : value->if_string();
}

std::optional<std::vector<std::uint8_t>> DecodedMember(const boost::json::object& object,
                                                       std::string_view name) {
  const auto* text = StringMember(object, name);
  if (text == nullptr) {
    return std::nullopt;
  }
  return text::Base64UrlDecode(*text);
}

// A JWK's public key for signatures, or nothing when it is of another type or use, or unusable.
std::optional<SigningKey> ReadKey(const boost::json::value& entry) {
  const auto* jwk = entry.if_object();
  if (jwk == nullptr) {
    return std::nullopt;
  }
  // A key without "use" is accepted. A value other than the text "sig", including one that is not
  // text, drops the key.
  if (const auto* use = jwk->if_contains("use"); use != nullptr && *use != "sig") {
    return std::nullopt;
  }
  // When present, the list of operations must be an array that holds "verify"; a key listing just
  // "sign" or "encrypt" is dropped.
  if (const auto* ops = jwk->if_contains("key_ops"); ops != nullptr) {
    const auto* list = ops->if_array();
    if (list == nullptr || std::ranges::find(*list, boost::json::value("verify")) == list->end()) {
      return std::nullopt;
    }
  }
  std::string kid;
  if (const auto* named = jwk->if_contains("kid"); named != nullptr) {
    if (!named->is_string()) {
      return std::nullopt;
    }
    kid = named->get_string();
  }
  // A key bound to an algorithm outside the table, such as "RSA-OAEP", is dropped here, so a
  // non-empty alg in a SigningKey is a name from kAlgorithms.
  std::string alg;
  if (const auto* named = jwk->if_contains("alg"); named != nullptr) {
    if (!named->is_string() || FindAlgorithm(named->get_string()) == nullptr) {
      return std::nullopt;
    }
    alg = named->get_string();
  }
  KeyType type = KeyType::kRsa;
  const auto* kty = StringMember(*jwk, "kty");
  if (kty == nullptr) {
    return std::nullopt;
  }
  // Starts out as a failure, so a key type that neither branch below handles, such as "oct" or
  // "OKP", ends at the test of `made` and is dropped.
  Result<crypto::PublicKey> made = Fail("");
  if (*kty == "RSA") {
    const auto n = DecodedMember(*jwk, "n");
    const auto e = DecodedMember(*jwk, "e");
    if (!n || !e) {
      return std::nullopt;
    }
    if (crypto::SignificantBits(*n) < kSmallestRsaModulusBits) {
      return std::nullopt;
    }
    made = crypto::PublicKey::Rsa(*n, *e);
  } else if (*kty == "EC") {
    // A missing "crv" is mapped to the end of the table, as an unknown curve is, so the one test
    // below covers both before `curve` is dereferenced.
    const auto* crv = StringMember(*jwk, "crv");
    const auto* curve =
        crv == nullptr ? kCurves.end() : std::ranges::find(kCurves, *crv, &Curve::name);
    const auto x = DecodedMember(*jwk, "x");
    const auto y = DecodedMember(*jwk, "y");
    if (curve == kCurves.end() || !x || !y) {
      return std::nullopt;
    }
    // Replaces the initial kRsa; without this an EC key would be offered to the RSA algorithms.
    type = curve->key_type;
    made = crypto::PublicKey::Ec(curve->curve, *x, *y);
  }
  if (!made) {
    return std::nullopt;
  }
  return SigningKey{
      .kid = std::move(kid), .alg = std::move(alg), .type = type, .key = *std::move(made)};
}

std::optional<boost::json::object> DecodedObject(std::string_view part) {
  const auto bytes = text::Base64UrlDecode(part);
  if (!bytes) {
    return std::nullopt;
  }
  // With an error code passed in, malformed JSON is reported through it instead of by an
  // exception. Valid JSON of another kind, such as an array, is refused as well.
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), error);
  if (error || !value.is_object()) {
    return std::nullopt;
  }
  return std::move(value.get_object());
}

// A NumericDate (RFC 7519 section 2) as seconds since the epoch; JSON allows fractions.
std::optional<double> NumericDate(const boost::json::object& claims, std::string_view name) {
  const auto* value = claims.if_contains(name);
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  // is_number covers signed, unsigned and floating values, and each converts to double, so
  // 1700000000 and 1700000000.5 are both accepted.
  return value->to_number<double>();
}

std::unexpected<TokenRefusal> Refuse(TokenFault fault, std::string reason) {
  return std::unexpected(TokenRefusal{fault, std::move(reason)});
}

// An RSA key without an alg fits all six RS and PS algorithms; one with alg "RS256" fits that one
// alone. The type is compared even when the alg matches, because a JWK can pair an RSA key with
// the alg "ES256".
bool Fits(const SigningKey& key, const Algorithm& algorithm) {
  return key.type == algorithm.key_type && (key.alg.empty() || key.alg == algorithm.name);
}

// The signature check: the key by kid, or every key of the algorithm's type without one.
std::optional<TokenRefusal> CheckSignature(const boost::json::object& header,
                                           std::string_view signed_part,
                                           std::string_view signature_part, const KeySet& keys) {
  // The algorithm comes from the token itself, so it is limited twice: by the table here and by
  // Fits against the key below.
  const auto* alg = StringMember(header, "alg");
  const Algorithm* algorithm = alg == nullptr ? nullptr : FindAlgorithm(*alg);
  if (algorithm == nullptr) {
    return TokenRefusal{TokenFault::kAlgorithm, "algorithm not allowed"};
  }
  // No header extension is understood, so none may be required (RFC 7515 section 4.1.11).
  if (header.contains("crit")) {
    return TokenRefusal{TokenFault::kMalformed, "token requires unknown extensions"};
  }
  const auto signature = text::Base64UrlDecode(signature_part);
  if (!signature) {
    return TokenRefusal{TokenFault::kMalformed, "token is not a signed JWT"};
  }
  // Absent and empty are kept apart: without a kid all keys are candidates, while an empty kid
  // selects just the keys whose own kid is empty. The view points into `header`, which outlives
  // it.
  std::optional<std::string_view> kid;
  if (const auto* named = header.if_contains("kid"); named != nullptr) {
    if (!named->is_string()) {
      return TokenRefusal{TokenFault::kMalformed, "token key id is not text"};
    }
    kid = named->get_string();
  }
  // These two flags decide which refusal is given. With a kid no key has, both stay false and the
  // fault is kUnknownKey. With a kid found on an EC key but an RS256 token, only kid_known is set
  // and the fault is kAlgorithm. With a fitting key that fails to verify, it is kSignature.
  bool kid_known = false;
  bool key_fits = false;
  const std::span<const SigningKey> all =
      keys.keys() == nullptr ? std::span<const SigningKey>{} : keys.keys()->all;
  for (const SigningKey& key : all) {
    if (kid && key.kid != *kid) {
      continue;
    }
    kid_known = true;
    if (!Fits(key, *algorithm)) {
      continue;
    }
    key_fits = true;
    // A failed verification does not end the loop, since several keys may share a kid, or the
    // token may name none; one success is enough.
    if (crypto::VerifySignature(key.key, algorithm->scheme, algorithm->digest, signed_part,
                                *signature)) {
      return std::nullopt;
    }
  }
  if (kid && kid_known && !key_fits) {
    return TokenRefusal{TokenFault::kAlgorithm, "algorithm does not fit the key"};
  }
  if (!key_fits) {
    return TokenRefusal{TokenFault::kUnknownKey, "no key for the token"};
  }
  return TokenRefusal{TokenFault::kSignature, "signature does not verify"};
}

std::optional<TokenRefusal> CheckAudience(const boost::json::object& claims,
                                          std::string_view client_id) {
  // The claim may be one text or an array. If it is absent or of another kind, contains_us stays
  // false and the token is refused.
  const auto* aud = claims.if_contains("aud");
  bool several = false;
  bool contains_us = false;
  if (aud != nullptr && aud->is_string()) {
    contains_us = aud->get_string() == client_id;
  } else if (aud != nullptr && aud->is_array()) {
    const auto& list = aud->get_array();
    several = list.size() > 1;
    contains_us = std::ranges::any_of(list, [&](const boost::json::value& one) {
      return one.is_string() && one.get_string() == client_id;
    });
  }
  if (!contains_us) {
    return TokenRefusal{TokenFault::kAudience, "audience lacks the client"};
  }
  // A present "azp" must equal the client even when there is a single audience. It may be absent
  // only when the audience is one text or a one-element array. The count is of elements, not
  // distinct names, so an array holding the client twice still needs "azp".
  if (const auto* azp = claims.if_contains("azp"); azp != nullptr) {
    if (!azp->is_string() || azp->get_string() != client_id) {
      return TokenRefusal{TokenFault::kAuthorizedParty, "authorized party differs"};
    }
  } else if (several) {
    return TokenRefusal{TokenFault::kAuthorizedParty, "authorized party missing"};
  }
  return std::nullopt;
}

std::optional<TokenRefusal> CheckTimes(const boost::json::object& claims,
                                       const TokenExpectations& expected) {
  using Seconds = std::chrono::duration<double>;
  // Both sides are in seconds as doubles, so fractions in the claims and the clock count. With an
  // exp of 1000 and a leeway of 60, a token passes at 1059.9 and is refused at 1060.
  const double now = std::chrono::duration_cast<Seconds>(expected.now.time_since_epoch()).count();
  const double leeway = std::chrono::duration_cast<Seconds>(expected.leeway).count();
  const auto exp = NumericDate(claims, "exp");
  if (!exp) {
    return TokenRefusal{TokenFault::kExpired, "expiry missing"};
  }
  // The token is good only before its exp (RFC 7519 section 4.1.4).
  if (now >= *exp + leeway) {
    return TokenRefusal{TokenFault::kExpired, "token expired"};
  }
  const auto iat = NumericDate(claims, "iat");
  if (!iat) {
    return TokenRefusal{TokenFault::kIssuedInFuture, "issue time missing"};
  }
  // The leeway is inclusive here: with now at 1000 and a leeway of 60, an issue time of 1060
  // passes and 1060.5 does not.
  if (*iat > now + leeway) {
    return TokenRefusal{TokenFault::kIssuedInFuture, "issued in the future"};
  }
  // Unlike exp and iat, this claim may be absent; once present, a value that is not a number
  // refuses the token.
  if (claims.contains("nbf")) {
    const auto nbf = NumericDate(claims, "nbf");
    if (!nbf || *nbf > now + leeway) {
      return TokenRefusal{TokenFault::kIssuedInFuture, "token not valid yet"};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<KeySet> ParseKeySet(std::string_view jwks_json) {
  boost::system::error_code error;
  // `object` and `list` below point into this document, so it has to stay alive until the loop
  // over the entries is done.
  const boost::json::value document = boost::json::parse(jwks_json, error);
  const auto* object = error ? nullptr : document.if_object();
  const auto* list = object == nullptr ? nullptr : object->if_contains("keys");
  if (list == nullptr || !list->is_array()) {
    return Fail("key set is not a JSON object with a keys array");
  }
  auto keys = std::make_shared<KeySet::Keys>();
  // An unusable entry is skipped rather than failing the set, so one unsupported key does not
  // block the others. The result can be an empty set, which still counts as success; no token
  // verifies against it.
  for (const boost::json::value& entry : list->get_array()) {
    if (auto key = ReadKey(entry)) {
      keys->all.push_back(*std::move(key));
    }
  }
  return KeySet(std::move(keys));
}

std::expected<VerifiedIdToken, TokenRefusal> VerifyIdToken(std::string_view compact,
                                                           const KeySet& keys,
                                                           const TokenExpectations& expected) {
  // header "." claims "." signature, each base64url (RFC 7515 section 7.1).
  const std::size_t first_dot = compact.find('.');
  // Without a first dot the search must not run: npos + 1 wraps to 0 and would start again at the
  // front.
  const std::size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : compact.find('.', first_dot + 1);
  // Exactly two dots are required, so "a.b" and the five-part form of an encrypted token are both
  // refused.
  if (second_dot == std::string_view::npos ||
      compact.find('.', second_dot + 1) != std::string_view::npos) {
    return Refuse(TokenFault::kMalformed, "token is not a signed JWT");
  }
  const auto header = DecodedObject(compact.substr(0, first_dot));
  if (!header) {
    return Refuse(TokenFault::kMalformed, "token header is not a JSON object");
  }
  // The signature covers the encoded text as received, header and claims with the dot between
  // them, so it must not be rebuilt from the parsed JSON. For "h.c.s" the dots are at 1 and 3: the
  // signed part is "h.c", the signature "s", and the claims are the one character at 2.
  if (auto refused = CheckSignature(*header, compact.substr(0, second_dot),
                                    compact.substr(second_dot + 1), keys)) {
    return std::unexpected(*std::move(refused));
  }
  const auto claims = DecodedObject(compact.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!claims) {
    return Refuse(TokenFault::kMalformed, "token claims are not a JSON object");
  }
  const auto* iss = StringMember(*claims, "iss");
  // The issuer is compared byte for byte, so a final "/" on one side alone makes them differ.
  if (iss == nullptr || *iss != expected.issuer) {
    return Refuse(TokenFault::kIssuer, "issuer differs");
  }
  if (auto refused = CheckAudience(*claims, expected.client_id)) {
    return std::unexpected(*std::move(refused));
  }
  if (auto refused = CheckTimes(*claims, expected)) {
    return std::unexpected(*std::move(refused));
  }
  // The nonce claim is looked at only under this binding.
  if (expected.binding == TokenBinding::kNonce) {
    const auto* nonce = StringMember(*claims, "nonce");
    if (nonce == nullptr) {
      return Refuse(TokenFault::kNonce, "nonce missing");
    }
    // An empty expected nonce matches nothing, so a caller that lost its nonce never passes.
    if (expected.nonce.empty() || *nonce != expected.nonce) {
      return Refuse(TokenFault::kNonce, "nonce differs");
    }
  }
  const auto* sub = StringMember(*claims, "sub");
  if (sub == nullptr || sub->empty()) {
    return Refuse(TokenFault::kSubject, "subject missing");
  }
  VerifiedIdToken verified{.subject = std::string(*sub), .string_claims = {}};
  // Copies the top-level text claims, "iss" and "sub" among them; numbers, truth values, arrays
  // and objects are left out.
  for (const auto& claim : *claims) {
    if (const auto* text = claim.value().if_string()) {
      verified.string_claims.emplace(std::string(claim.key()), std::string(*text));
    }
  }
  // A time the system clock cannot hold (negative, or centuries ahead) counts as none.
  constexpr double kLatestTime = 8e9;
  // An unusable auth_time leaves the field unset and does not refuse the token. The bound keeps
  // the conversion in range even for a clock counting nanoseconds in 64 bits: 8e9 seconds are 8e18
  // ticks, below the limit of about 9.22e18. The cast drops fractions.
  if (const auto auth_time = NumericDate(*claims, "auth_time");
      auth_time && *auth_time >= 0 && *auth_time < kLatestTime) {
    verified.auth_time = std::chrono::system_clock::time_point(
        std::chrono::seconds(static_cast<std::int64_t>(*auth_time)));
  }
  // Groups that are absent, moved out or over a limit do not refuse the token; the outcome is
  // passed on in `groups` for the caller to judge.
  if (!expected.groups_claim.empty()) verified.groups = ReadGroups(*claims, expected.groups_claim);
  return verified;
}

}  // namespace quenlith::identity
