/*
 * Drives VerifyIdToken and ParseKeySet with tokens signed on the spot by freshly generated keys.
 * The public halves are written out as a JWKS document and parsed into the key set, while the
 * private halves sign compact tokens built from claims that pass. A test then changes one thing,
 * such as a claim, the algorithm, the key or the encoding, and checks the fault reported. The
 * fixture holds one instant and one key set per test, and both the claims and the expectations are
 * derived from that instant, so time limits can be tested to the second. The key pairs themselves
 * are shared by the whole run.
 */
#include "identity/id_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "support/test_signer.h"
#include "text/base64url.h"

namespace quenlith::identity {
namespace {

using crypto::Curve;
using crypto::Digest;
using crypto::SignatureScheme;
using support::TestKeyPair;

constexpr std::string_view kIssuer = "https://issuer.example";
constexpr std::string_view kClientId = "client-1";
constexpr std::string_view kNonce = "n-0S6_WzA2Mj";
constexpr std::string_view kSubject = "248289761001";

// The encoder works on bytes, so the characters are viewed as bytes in place, without a copy.
std::string Encoded(std::string_view text) {
  return text::Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Encoded(const std::vector<std::uint8_t>& bytes) { return text::Base64UrlEncode(bytes); }

struct SchemeOf {
  SignatureScheme scheme;
  Digest digest;
};

// The prefix chooses the scheme and the suffix the digest: PS384 gives RSA-PSS with SHA-384.
// Nothing is validated, since a name matching none of the tests ends up as ECDSA with SHA-512, so
// pass only RS, PS or ES names.
SchemeOf SchemeFor(std::string_view alg) {
  const Digest digest = alg.ends_with("256")   ? Digest::kSha256
                        : alg.ends_with("384") ? Digest::kSha384
                                               : Digest::kSha512;
  const SignatureScheme scheme = alg.starts_with("RS")   ? SignatureScheme::kRsaPkcs1
                                 : alg.starts_with("PS") ? SignatureScheme::kRsaPss
                                                         : SignatureScheme::kEcdsa;
  return {scheme, digest};
}

// The keys of one test run, made once: tokens are signed now, by keys nobody else has.
struct Keys {
  TestKeyPair rsa;
  // Its public half does appear in the JWKS document, but marked for encryption, so the parsed set
  // offers no key that verifies its signatures.
  TestKeyPair rsa_other;  // not in the key set
  TestKeyPair ec256;
  TestKeyPair ec384;
  // Kept as a Result so that a failure is not fatal here; the tests that need this key look before
  // using it.
  Result<TestKeyPair> ec521;  // not every system has P-521 (Wine's BCrypt lacks it)
  TestKeyPair rsa_small;      // too small to be trusted
};

const Keys& TestKeys() {
  // A function-local static is initialized once, on first use and even with several threads
  // calling, so the slow RSA key generation is paid for once per process.
  static const Keys keys = [] {
    // Unwraps a key the tests cannot do without. It aborts on failure because there is no Keys
    // value to return and the tests would have nothing to sign with.
    auto must = [](Result<TestKeyPair> made) {
      if (!made) {
        ADD_FAILURE() << "key generation: " << made.error().message;
        std::abort();
      }
      return *std::move(made);
    };
    // Only the P-521 pair goes in without must, so a system lacking that curve still runs the
    // rest.
    return Keys{
        .rsa = must(TestKeyPair::Rsa(2048)),
        .rsa_other = must(TestKeyPair::Rsa(2048)),
        .ec256 = must(TestKeyPair::Ec(Curve::kP256)),
        .ec384 = must(TestKeyPair::Ec(Curve::kP384)),
        .ec521 = TestKeyPair::Ec(Curve::kP521),
        .rsa_small = must(TestKeyPair::Rsa(1024)),
    };
  }();
  return keys;
}

// An empty crv selects the RSA form. The pair from PublicNumbers is modulus and exponent for RSA
// but x and y for a curve, so crv has to fit the kind of key passed.
boost::json::object Jwk(const TestKeyPair& key, std::string_view kid, std::string_view crv = {}) {
  const auto numbers = key.PublicNumbers();
  EXPECT_TRUE(numbers.has_value());
  boost::json::object jwk;
  jwk["kid"] = kid;
  if (crv.empty()) {
    jwk["kty"] = "RSA";
    jwk["n"] = Encoded(numbers->first);
    jwk["e"] = Encoded(numbers->second);
  } else {
    jwk["kty"] = "EC";
    jwk["crv"] = crv;
    jwk["x"] = Encoded(numbers->first);
    jwk["y"] = Encoded(numbers->second);
  }
  return jwk;
}

// Mixes usable keys with entries that must not be used: one for encryption, one too small and one
// symmetric. The refusal tests name those by their kid, so renaming an entry here changes what
// they check.
boost::json::object StandardJwks() {
  const Keys& keys = TestKeys();
  // The same key pair as rsa-1 under a second kid, limited to one algorithm. A refusal under this
  // kid therefore comes from the alg member and not from the key.
  boost::json::object rs256_only = Jwk(keys.rsa, "rsa-rs256-only");
  rs256_only["alg"] = "RS256";
  rs256_only["use"] = "sig";
  boost::json::object for_encryption = Jwk(keys.rsa_other, "rsa-enc");
  for_encryption["use"] = "enc";
  boost::json::array jwks = {
      Jwk(keys.rsa, "rsa-1"),
      Jwk(keys.ec256, "ec-256", "P-256"),
      Jwk(keys.ec384, "ec-384", "P-384"),
      rs256_only,
      for_encryption,
      Jwk(keys.rsa_small, "rsa-small"),
      boost::json::object{{"kty", "oct"}, {"kid", "secret"}, {"k", "c2VjcmV0"}}};
  // Added only where the key could be made, so the set has one entry fewer on other systems.
  if (keys.ec521) {
    jwks.push_back(Jwk(*keys.ec521, "ec-521", "P-521"));
  }
  return {{"keys", jwks}};
}

KeySet StandardKeySet() {
  // Goes through the serialized text, so the tests use a set built by the real parser, and the
  // unusable entries must not make the whole document fail.
  auto keys = ParseKeySet(boost::json::serialize(StandardJwks()));
  EXPECT_TRUE(keys.has_value());
  return *keys;
}

class IdTokenTest : public ::testing::Test {
 public:
  using Clock = std::chrono::system_clock;

  // Whole seconds since the epoch, the unit that exp, iat and nbf are written in.
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }

  // The baseline that the other tokens start from. It passes Expected() as it stands, and it mixes
  // text, number and boolean claims so that a test can see which of them are handed on as strings.
  boost::json::object GoodClaims() const {
    return {{"iss", kIssuer},
            {"aud", kClientId},
            {"sub", kSubject},
            {"nonce", kNonce},
            {"exp", Now() + 300},
            {"iat", Now()},
            {"preferred_username", "jane"},
            {"email_verified", true}};
  }

  // Builds a compact token: encoded header, dot, encoded claims, dot, encoded signature. The
  // header says whatever alg and kid the caller gives, whether or not the kid belongs to the key,
  // which is how the mismatch cases are made.
  static std::string Signed(std::string_view alg, const TestKeyPair& key,
                            std::optional<std::string_view> kid,
                            const boost::json::object& claims) {
    boost::json::object header{{"alg", alg}, {"typ", "JWT"}};
    // No value leaves the member out of the header altogether, which is different from an empty
    // kid.
    if (kid) {
      header["kid"] = *kid;
    }
    // The signature covers this encoded text and not the JSON, so the same string must be both
    // signed and sent.
    const std::string signed_part =
        Encoded(boost::json::serialize(header)) + "." + Encoded(boost::json::serialize(claims));
    const auto [scheme, digest] = SchemeFor(alg);
    const auto signature = key.Sign(scheme, digest, signed_part);
    // A failed signing is recorded as a test failure here; the token then gets an empty last part
    // so that the caller can go on.
    EXPECT_TRUE(signature.has_value()) << (signature ? "" : signature.error().message);
    return signed_part + "." + (signature ? Encoded(*signature) : "");
  }

  std::string GoodRs256(const boost::json::object& claims) const {
    return Signed("RS256", TestKeys().rsa, "rsa-1", claims);
  }

  // Adds the claim or replaces it, then signs the result. The signature is thus good, and a
  // refusal must come from the claim itself.
  std::string WithClaim(std::string_view name, boost::json::value value) const {
    boost::json::object claims = GoodClaims();
    claims[name] = std::move(value);
    return GoodRs256(claims);
  }

  // Removing happens before signing for the same reason: the token is genuine and merely lacks one
  // claim.
  std::string WithoutClaim(std::string_view name) const {
    boost::json::object claims = GoodClaims();
    claims.erase(name);
    return GoodRs256(claims);
  }

  // The closing dot leaves an empty signature, so the token still has three parts and is not
  // refused for its shape.
  static std::string Unsigned(const boost::json::object& header,
                              const boost::json::object& claims) {
    return Encoded(boost::json::serialize(header)) + "." + Encoded(boost::json::serialize(claims)) +
           ".";
  }

  TokenExpectations Expected() const {
    // Matches GoodClaims, with a leeway of 60 seconds. The 59, 60 and 61 second offsets in the
    // cases below depend on that number.
    return {.issuer = std::string(kIssuer),
            .client_id = std::string(kClientId),
            .nonce = std::string(kNonce),
            .now = now_,
            .leeway = std::chrono::seconds(60)};
  }

  // Cut to whole seconds because the claims carry whole seconds; the verifier and the token then
  // share exactly the same instant. It is read once per test, so a slow run does not shift the
  // limits.
  const Clock::time_point now_ = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  // GoogleTest makes a new fixture for each test, so the set is parsed anew every time and no test
  // sees another's.
  const KeySet keys_ = StandardKeySet();
};

TEST_F(IdTokenTest, AcceptsTokensSignedWithEveryAllowedAlgorithm) {
  const Keys& keys = TestKeys();
  const struct {
    std::string_view alg;
    // A reference, so the table does not copy key pairs; they live in the static of TestKeys and
    // outlast it.
    const TestKeyPair& key;
    std::optional<std::string_view> kid;
  } cases[] = {
      {"RS256", keys.rsa, "rsa-1"},
      {"RS384", keys.rsa, "rsa-1"},
      {"RS512", keys.rsa, "rsa-1"},
      {"PS256", keys.rsa, "rsa-1"},
      {"PS384", keys.rsa, "rsa-1"},
      {"PS512", keys.rsa, "rsa-1"},
      {"ES256", keys.ec256, "ec-256"},
      {"ES384", keys.ec384, "ec-384"},
      {"RS256", keys.rsa, "rsa-rs256-only"},
      // Without kid every key of the algorithm's type is tried.
      {"RS256", keys.rsa, std::nullopt},
      {"PS512", keys.rsa, std::nullopt},
      {"ES256", keys.ec256, std::nullopt},
      {"ES384", keys.ec384, std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the algorithm and kid to any failure message in this round, as the assertions below do
    // not name the case.
    SCOPED_TRACE(std::string(c.alg) + " kid " + std::string(c.kid.value_or("(none)")));
    const auto verified =
        VerifyIdToken(Signed(c.alg, c.key, c.kid, GoodClaims()), keys_, Expected());
    // ASSERT leaves the test on failure, so the lines after it never read a result that holds an
    // error.
    ASSERT_TRUE(verified.has_value()) << verified.error().reason;
    EXPECT_EQ(verified->subject, kSubject);
    EXPECT_EQ(verified->string_claims.at("preferred_username"), "jane");
    EXPECT_EQ(verified->string_claims.at("iss"), kIssuer);
    // exp is a number and email_verified a boolean in the token; neither may turn up among the
    // string claims, not even converted to text.
    EXPECT_FALSE(verified->string_claims.contains("exp"));
    EXPECT_FALSE(verified->string_claims.contains("email_verified"));
  }
}

TEST_F(IdTokenTest, AcceptsEs512WhereTheSystemHasP521) {
  const Keys& keys = TestKeys();
  // Skipping reports the gap openly instead of counting as a pass.
  if (!keys.ec521) {
    GTEST_SKIP() << "no P-521 keys on this system: " << keys.ec521.error().message;
  }
  // Once with the key named and once without a kid, where the verifier has to find it by type.
  for (const std::optional<std::string_view> kid :
       {std::optional<std::string_view>("ec-521"), std::optional<std::string_view>()}) {
    const auto verified =
        VerifyIdToken(Signed("ES512", *keys.ec521, kid, GoodClaims()), keys_, Expected());
    ASSERT_TRUE(verified.has_value()) << verified.error().reason;
    EXPECT_EQ(verified->subject, kSubject);
  }
  // A P-521 signature that verifies under no P-521 key of the set.
  const auto other = TestKeyPair::Ec(Curve::kP521);
  ASSERT_TRUE(other.has_value());
  const auto forged =
      VerifyIdToken(Signed("ES512", *other, "ec-521", GoodClaims()), keys_, Expected());
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().fault, TokenFault::kSignature);
}

// The token is made by a function of the running fixture, so its times come from the same instant
// as the expectations.
struct Case {
  const char* name;
  std::function<std::string(const IdTokenTest&)> token;
};

// Covers the accepting side of the limits. With a leeway of 60 seconds, an exp 59 seconds ago
// still passes, and so does an iat exactly 60 seconds ahead.
TEST_F(IdTokenTest, AcceptsClaimsWithinTheRules) {
  const Case cases[] = {
      {"aud list holding only us",
       [](const IdTokenTest& t) { return t.WithClaim("aud", boost::json::array{kClientId}); }},
      {"several aud with azp us",
       [](const IdTokenTest& t) {
         boost::json::object claims = t.GoodClaims();
         // Boost.JSON turns this list of two texts into an array, so the claim names two audiences
         // and azp has to say which one is meant.
         claims["aud"] = {"other", kClientId};
         claims["azp"] = kClientId;
         return t.GoodRs256(claims);
       }},
      {"single aud with azp us",
       [](const IdTokenTest& t) { return t.WithClaim("azp", boost::json::string(kClientId)); }},
      {"exp passed within the leeway",
       [](const IdTokenTest& t) { return t.WithClaim("exp", t.Now() - 59); }},
      {"iat ahead within the leeway",
       [](const IdTokenTest& t) { return t.WithClaim("iat", t.Now() + 60); }},
      {"fractional times",
       [](const IdTokenTest& t) { return t.WithClaim("exp", static_cast<double>(t.Now()) + 0.5); }},
      {"nbf passed", [](const IdTokenTest& t) { return t.WithClaim("nbf", t.Now() - 10); }},
  };
  for (const Case& c : cases) {
    const auto verified = VerifyIdToken(c.token(*this), keys_, Expected());
    // The streamed part is evaluated only when the check fails, so error() is not touched on a
    // result that holds a value.
    EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().reason;
  }
}

// Adds the fault expected, since a refusal for the wrong reason would hide that the rule in
// question is not checked.
struct RefusedCase {
  const char* name;
  std::function<std::string(const IdTokenTest&)> token;
  TokenFault fault;
};

// A case breaks one rule and keeps the rest of the token good, so the fault points at that rule.
// The signature cases come first, then algorithm and key choice, the claims, and last the shape of
// the token. Keep new cases to a single defect, or the result depends on the order of checks in
// the verifier.
TEST_F(IdTokenTest, RefusesEachBrokenRule) {
  const Keys& keys = TestKeys();
  const RefusedCase cases[] = {
      {"signed by a key outside the set under its kid",
       [&](const IdTokenTest& t) {
         return Signed("RS256", keys.rsa_other, "rsa-1", t.GoodClaims());
       },
       TokenFault::kSignature},
      // Without kid no key is named, so none is unknown: the keys of the type do not verify it.
      {"signed by a key outside the set without kid",
       [&](const IdTokenTest& t) {
         return Signed("RS256", keys.rsa_other, std::nullopt, t.GoodClaims());
       },
       TokenFault::kSignature},
      {"claims changed after signing",
       [](const IdTokenTest& t) {
         const std::string good = t.GoodRs256(t.GoodClaims());
         boost::json::object claims = t.GoodClaims();
         claims["sub"] = "someone-else";
         const std::size_t first = good.find('.');
         const std::size_t second = good.find('.', first + 1);
         // Joins the old header with its dot, the changed claims, and the old signature with its
         // dot. The shape and the JSON stay valid, and only the signature no longer fits.
         return good.substr(0, first + 1) + Encoded(boost::json::serialize(claims)) +
                good.substr(second);
       },
       TokenFault::kSignature},
      {"ES256 signature cut short",
       [&](const IdTokenTest& t) {
         const std::string token = Signed("ES256", keys.ec256, "ec-256", t.GoodClaims());
         const std::size_t dot = token.rfind('.');
         // The last byte is removed from the decoded signature, leaving 63 of the 64 bytes of
         // ES256. Cutting the encoded text instead could make it invalid base64url and test
         // something else.
         auto signature = text::Base64UrlDecode(token.substr(dot + 1)).value();
         signature.pop_back();
         return token.substr(0, dot + 1) + Encoded(signature);
       },
       TokenFault::kSignature},
      {"alg none",
       [](const IdTokenTest& t) {
         // The kid names a good RSA key, so the refusal has to come from the algorithm and not
         // from the key lookup.
         return Unsigned({{"alg", "none"}, {"kid", "rsa-1"}}, t.GoodClaims());
       },
       TokenFault::kAlgorithm},
      {"alg missing",
       [](const IdTokenTest& t) {
         return Unsigned({{"kid", "rsa-1"}}, t.GoodClaims());
       },
       TokenFault::kAlgorithm},
      {"HS256 keyed with the public key",
       [](const IdTokenTest& t) {
         // The secret is the public key in its JWK form, which anyone can read. The MAC below is
         // correct for it, so the token must be refused because HS256 is not allowed, whatever the
         // MAC says.
         const std::string secret = boost::json::serialize(Jwk(TestKeys().rsa, "rsa-1"));
         const std::string signed_part = Encoded(boost::json::serialize(boost::json::object{
                                             {"alg", "HS256"}, {"kid", "rsa-1"}})) +
                                         "." + Encoded(boost::json::serialize(t.GoodClaims()));
         const auto mac = support::HmacSha256(
             std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
             signed_part);
         EXPECT_TRUE(mac.has_value());
         return signed_part + "." + Encoded(mac.value_or(std::vector<std::uint8_t>{}));
       },
       TokenFault::kAlgorithm},
      {"RSA algorithm naming an EC key",
       [&](const IdTokenTest& t) { return Signed("RS256", keys.rsa, "ec-256", t.GoodClaims()); },
       TokenFault::kAlgorithm},
      {"ES256 naming a P-384 key",
       [&](const IdTokenTest& t) { return Signed("ES256", keys.ec384, "ec-384", t.GoodClaims()); },
       TokenFault::kAlgorithm},
      {"algorithm other than the key's alg",
       [&](const IdTokenTest& t) {
         // The signature is good for this key pair, but its entry under this kid allows RS256
         // only.
         return Signed("PS256", keys.rsa, "rsa-rs256-only", t.GoodClaims());
       },
       TokenFault::kAlgorithm},
      {"kid not in the set",
       [&](const IdTokenTest& t) { return Signed("RS256", keys.rsa, "rotated", t.GoodClaims()); },
       TokenFault::kUnknownKey},
      {"kid of an encryption key",
       [&](const IdTokenTest& t) {
         // The signature would fit the key's numbers. As the entry is for encryption, its kid must
         // count as unknown instead of the signature being tried.
         return Signed("RS256", keys.rsa_other, "rsa-enc", t.GoodClaims());
       },
       TokenFault::kUnknownKey},
      {"kid of a symmetric key",
       [&](const IdTokenTest& t) { return Signed("RS256", keys.rsa, "secret", t.GoodClaims()); },
       TokenFault::kUnknownKey},
      {"kid of an RSA key below 2048 bits",
       [&](const IdTokenTest& t) {
         // A 1024-bit key is left out of the set, so a correct signature by it still names an
         // unknown key.
         return Signed("RS256", keys.rsa_small, "rsa-small", t.GoodClaims());
       },
       TokenFault::kUnknownKey},
      {"wrong iss", [](const IdTokenTest& t) { return t.WithClaim("iss", "https://evil.example"); },
       TokenFault::kIssuer},
      {"iss with a final slash",
       [](const IdTokenTest& t) {
         // The issuer is compared as exact text; a URL that differs only by the closing slash is
         // another issuer.
         return t.WithClaim("iss", boost::json::string(std::string(kIssuer) + "/"));
       },
       TokenFault::kIssuer},
      {"iss missing", [](const IdTokenTest& t) { return t.WithoutClaim("iss"); },
       TokenFault::kIssuer},
      {"aud without us", [](const IdTokenTest& t) { return t.WithClaim("aud", "someone-else"); },
       TokenFault::kAudience},
      {"aud list without us",
       [](const IdTokenTest& t) {
         return t.WithClaim("aud", {"someone-else", "another"});
       },
       TokenFault::kAudience},
      {"aud missing", [](const IdTokenTest& t) { return t.WithoutClaim("aud"); },
       TokenFault::kAudience},
      {"several aud without azp",
       [](const IdTokenTest& t) {
         // We are in the list, so the audience check passes and the missing azp is what refuses
         // the token.
         return t.WithClaim("aud", {kClientId, "another"});
       },
       TokenFault::kAuthorizedParty},
      {"several aud with another azp",
       [](const IdTokenTest& t) {
         boost::json::object claims = t.GoodClaims();
         claims["aud"] = {kClientId, "another"};
         claims["azp"] = "another";
         return t.GoodRs256(claims);
       },
       TokenFault::kAuthorizedParty},
      {"single aud with another azp",
       [](const IdTokenTest& t) { return t.WithClaim("azp", "another"); },
       TokenFault::kAuthorizedParty},
      {"expired beyond the leeway",
       [](const IdTokenTest& t) { return t.WithClaim("exp", t.Now() - 60); }, TokenFault::kExpired},
      {"exp missing", [](const IdTokenTest& t) { return t.WithoutClaim("exp"); },
       TokenFault::kExpired},
      {"exp as text",
       [](const IdTokenTest& t) {
         // The time itself would be fine, 300 seconds ahead, but as text it is treated like a
         // missing exp.
         return t.WithClaim("exp", boost::json::string(std::to_string(t.Now() + 300)));
       },
       TokenFault::kExpired},
      {"iat in the future", [](const IdTokenTest& t) { return t.WithClaim("iat", t.Now() + 61); },
       TokenFault::kIssuedInFuture},
      {"iat missing", [](const IdTokenTest& t) { return t.WithoutClaim("iat"); },
       TokenFault::kIssuedInFuture},
      {"nbf in the future", [](const IdTokenTest& t) { return t.WithClaim("nbf", t.Now() + 61); },
       TokenFault::kIssuedInFuture},
      {"wrong nonce", [](const IdTokenTest& t) { return t.WithClaim("nonce", "wrong-nonce"); },
       TokenFault::kNonce},
      {"nonce missing", [](const IdTokenTest& t) { return t.WithoutClaim("nonce"); },
       TokenFault::kNonce},
      {"sub missing", [](const IdTokenTest& t) { return t.WithoutClaim("sub"); },
       TokenFault::kSubject},
      {"sub empty", [](const IdTokenTest& t) { return t.WithClaim("sub", ""); },
       TokenFault::kSubject},
      {"sub a number", [](const IdTokenTest& t) { return t.WithClaim("sub", 248289761001); },
       TokenFault::kSubject},
      {"two parts",
       [](const IdTokenTest& t) {
         const std::string good = t.GoodRs256(t.GoodClaims());
         // Cuts from the last dot on, leaving header and claims without a signature part.
         return good.substr(0, good.rfind('.'));
       },
       TokenFault::kMalformed},
      {"four parts", [](const IdTokenTest& t) { return t.GoodRs256(t.GoodClaims()) + ".x"; },
       TokenFault::kMalformed},
      {"header not JSON",
       [](const IdTokenTest& t) {
         const std::string good = t.GoodRs256(t.GoodClaims());
         // The first dot and what follows are kept, so only the header is replaced by text that
         // does not parse.
         return Encoded("{alg:RS256") + good.substr(good.find('.'));
       },
       TokenFault::kMalformed},
      {"header padded base64",
       [](const IdTokenTest& t) {
         const std::string good = t.GoodRs256(t.GoodClaims());
         // Puts a padding character at the end of the header part; base64url in tokens is written
         // without padding, and the verifier must not tolerate it.
         return good.substr(0, good.find('.')) + "=" + good.substr(good.find('.'));
       },
       TokenFault::kMalformed},
      {"critical header extension",
       [&](const IdTokenTest& t) {
         // Built by hand because Signed offers no way to add header members. The signature below
         // covers this very header, so only the crit member can be the cause of the refusal.
         const std::string header = boost::json::serialize(boost::json::object{
             {"alg", "RS256"}, {"kid", "rsa-1"}, {"crit", {"exp"}}, {"exp", 1}});
         const std::string signed_part =
             Encoded(header) + "." + Encoded(boost::json::serialize(t.GoodClaims()));
         return signed_part + "." +
                Encoded(keys.rsa.Sign(SignatureScheme::kRsaPkcs1, Digest::kSha256, signed_part)
                            .value_or(std::vector<std::uint8_t>{}));
       },
       TokenFault::kMalformed},
      {"empty", [](const IdTokenTest&) { return std::string(); }, TokenFault::kMalformed},
  };
  for (const RefusedCase& c : cases) {
    const auto verified = VerifyIdToken(c.token(*this), keys_, Expected());
    // Ends the whole test, as the checks after it read error(), which a verified token does not
    // have.
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().fault, c.fault) << c.name << ": " << verified.error().reason;
    // Reasons are general words: no claim value of any case shows through.
    for (const std::string_view secret :
         std::initializer_list<std::string_view>{"evil", "wrong-nonce", "someone", "another",
                                                 "rsa-", "ec-", kSubject, kClientId, kNonce}) {
      // The fragments are parts of values, kids and expectations used in the cases. A new case
      // with a new marker value should add it to the list, or a leak of it goes unnoticed.
      EXPECT_EQ(verified.error().reason.find(secret), std::string::npos)
          << c.name << ": " << verified.error().reason;
    }
    EXPECT_FALSE(verified.error().reason.empty()) << c.name;
  }
}

TEST_F(IdTokenTest, RefusesEveryTokenWhenNoNonceIsExpected) {
  TokenExpectations expected = Expected();
  // The token below carries an empty nonce too, so a plain comparison would find the two equal. An
  // empty expectation must refuse instead of matching.
  expected.nonce.clear();
  const auto verified = VerifyIdToken(WithClaim("nonce", ""), keys_, expected);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().fault, TokenFault::kNonce);
}

TEST_F(IdTokenTest, AKeyUnknownAtFirstVerifiesOnceTheRefetchedSetHoldsIt) {
  // Signed by a key that is in the set as ec-256 but under a kid that is not. The verifier must
  // report the unknown kid and not fall back to trying other keys.
  const std::string token = Signed("ES256", TestKeys().ec256, "next-key", GoodClaims());
  const auto before = VerifyIdToken(token, keys_, Expected());
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().fault, TokenFault::kUnknownKey);

  boost::json::object jwks = StandardJwks();
  // The same public key again, now under the kid the token names. The token is unchanged, so the
  // set alone makes the difference.
  jwks["keys"].as_array().push_back(Jwk(TestKeys().ec256, "next-key", "P-256"));
  const auto refetched = ParseKeySet(boost::json::serialize(jwks));
  ASSERT_TRUE(refetched.has_value());
  const auto after = VerifyIdToken(token, *refetched, Expected());
  EXPECT_TRUE(after.has_value()) << after.error().reason;
}

// Both tokens name the same key but use different paddings. Alternating them covers the change in
// either direction, so settings left on the key by one check would make the next one fail.
TEST_F(IdTokenTest, OneRsaKeyChecksPssAndPkcs1SignaturesInAnyOrder) {
  const std::string pss = Signed("PS256", TestKeys().rsa, "rsa-1", GoodClaims());
  const std::string pkcs1 = Signed("RS256", TestKeys().rsa, "rsa-1", GoodClaims());
  for (const std::string* token : {&pss, &pkcs1, &pss, &pkcs1}) {
    const auto verified = VerifyIdToken(*token, keys_, Expected());
    EXPECT_TRUE(verified.has_value()) << verified.error().reason;
  }
}

// Runs with one thread per token on the same key set. Two of the tokens use the same RSA key with
// different paddings, so that key is shared in the most demanding way.
TEST_F(IdTokenTest, OneKeySetServesSeveralThreadsAtOnce) {
  const std::string tokens[] = {
      Signed("RS256", TestKeys().rsa, "rsa-1", GoodClaims()),
      Signed("PS256", TestKeys().rsa, "rsa-1", GoodClaims()),
      Signed("ES256", TestKeys().ec256, std::nullopt, GoodClaims()),
      Signed("ES384", TestKeys().ec384, "ec-384", GoodClaims()),
  };
  constexpr int kRounds = 20;
  // Successes are counted here and compared once at the end, so the threads make no assertions of
  // their own.
  std::atomic<int> verified{0};
  {
    // The vector lives in an inner block because std::jthread joins when destroyed; when the block
    // ends the threads are done and the count is final.
    std::vector<std::jthread> threads;
    for (const std::string& token : tokens) {
      // The token is captured by value, so each thread has its own string, while the key set is
      // shared by reference.
      threads.emplace_back([&, token] {
        for (int i = 0; i < kRounds; ++i) {
          if (VerifyIdToken(token, keys_, Expected()).has_value()) {
            ++verified;
          }
        }
      });
    }
  }
  // Four tokens with 20 rounds each make 80; a smaller number means that some check failed under
  // load.
  EXPECT_EQ(verified.load(), static_cast<int>(std::size(tokens)) * kRounds);
}

// The token is good in every other way, so an empty set must give unknown key, the fault for which
// fetching the set again can help.
TEST_F(IdTokenTest, AnEmptyKeySetKnowsNoKey) {
  const auto verified = VerifyIdToken(GoodRs256(GoodClaims()), KeySet(), Expected());
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().fault, TokenFault::kUnknownKey);
}

TEST(ParseKeySetTest, RefusesDocumentsWithoutAKeysArray) {
  for (const std::string_view text :
       {"", "not json", "[]", "{}", R"({"keys":{}})", R"({"keys":"x"})", R"({"keys":[])"}) {
    // The last text lacks its closing brace: the array is there, yet the document is not complete
    // JSON and must be refused as a whole.
    EXPECT_FALSE(ParseKeySet(text).has_value()) << text;
  }
}

// With a public exponent of 1 a "signature" is the padded digest itself: anyone can make one.
// Such a key never enters the set, so a token "signed" that way names an unknown key.
TEST_F(IdTokenTest, RefusesATokenForgedForAKeyWithExponentOne) {
  const auto numbers = TestKeys().rsa.PublicNumbers();
  ASSERT_TRUE(numbers.has_value());
  const std::vector<std::uint8_t>& n = numbers->first;
  // Written out by hand, as no private key takes part and Signed cannot be used. The kid matches
  // the entry built in the loop below.
  const std::string header = Encoded(std::string_view(R"({"alg":"RS256","kid":"e1"})"));
  const std::string signed_part = header + "." + Encoded(boost::json::serialize(GoodClaims()));
  // EMSA-PKCS1-v1_5: 00 01 FF.. 00, the DigestInfo of SHA-256, the digest.
  const std::vector<std::uint8_t> digest_info{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                              0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                              0x01, 0x05, 0x00, 0x04, 0x20};
  const auto digest = crypto::Sha256(signed_part);
  // As long as the modulus, filled with FF so that only the other fields need writing. For a
  // modulus of 256 bytes the tail is 19 + 32 = 51 bytes, the zero goes to index 204, and 202 bytes
  // of FF remain between it and the first two.
  std::vector<std::uint8_t> forged(n.size(), 0xFF);
  forged[0] = 0x00;
  forged[1] = 0x01;
  const std::size_t tail = digest_info.size() + digest.size();
  forged[n.size() - tail - 1] = 0x00;
  // Positions count from the end: the prefix starts where the tail does, and the digest takes the
  // last 32 bytes.
  std::copy(digest_info.begin(), digest_info.end(), forged.end() - static_cast<long>(tail));
  std::copy(digest.begin(), digest.end(), forged.end() - static_cast<long>(digest.size()));
  const std::string token = signed_part + "." + Encoded(forged);
  // The form with a leading zero makes sure that the exponent is judged by its value and not by
  // its encoded text.
  for (const std::string_view e : {"AQ", "AAE", "Ag"}) {  // 1, 1 with a leading zero, 2
    boost::json::object jwk{{"kty", "RSA"}, {"kid", "e1"}, {"n", Encoded(n)}, {"e", e}};
    const auto keys =
        ParseKeySet(boost::json::serialize(boost::json::object{{"keys", boost::json::array{jwk}}}));
    // The document must still parse: a bad key is left out without failing the set, and the
    // refusal comes when the token looks for it.
    ASSERT_TRUE(keys.has_value()) << e;
    const auto verified = VerifyIdToken(token, *keys, Expected());
    ASSERT_FALSE(verified.has_value()) << e;
    EXPECT_EQ(verified.error().fault, TokenFault::kUnknownKey)
        << e << ": " << verified.error().reason;
  }
}

TEST_F(IdTokenTest, SkipsKeysItCannotUse) {
  const auto numbers = TestKeys().ec256.PublicNumbers();
  ASSERT_TRUE(numbers.has_value());
  const std::string x = Encoded(numbers->first);
  const std::string y = Encoded(numbers->second);
  std::vector<std::uint8_t> off_curve_y = numbers->second;
  // Flips the lowest bit of y. The length and encoding stay right, so only a check of the point
  // itself can notice.
  off_curve_y.back() ^= 1;
  boost::json::object for_encryption_only = Jwk(TestKeys().ec256, "ops", "P-256");
  // The key would verify the token, but its listed operations do not include verify, so it must
  // not be used.
  for_encryption_only["key_ops"] = {"encrypt"};
  // Each entry under its kid, and what becomes of an ES256 token that the real key signed.
  const struct {
    const char* kid;
    boost::json::object jwk;
    // A value asks for this very fault; without one only the refusal is required, as the stage at
    // which it happens depends on the system.
    std::optional<TokenFault> fault;  // none: refused, whichever way
  } cases[] = {
      {"unknown curve",
       {{"kty", "EC"}, {"crv", "secp256k1"}, {"x", x}, {"y", y}},
       TokenFault::kUnknownKey},
      {"coordinates of another curve",
       {{"kty", "EC"}, {"crv", "P-384"}, {"x", x}, {"y", y}},
       TokenFault::kUnknownKey},
      {"coordinates not base64url",
       {{"kty", "EC"}, {"crv", "P-256"}, {"x", x + "!"}, {"y", y}},
       TokenFault::kUnknownKey},
      {"kty missing", {{"crv", "P-256"}, {"x", x}, {"y", y}}, TokenFault::kUnknownKey},
      {"OKP key",
       {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},
       TokenFault::kUnknownKey},
      {"key_ops without verify", for_encryption_only, TokenFault::kUnknownKey},
      {"alg outside the allowed ones",
       {{"kty", "EC"}, {"crv", "P-256"}, {"x", x}, {"y", y}, {"alg", "HS256"}},
       TokenFault::kUnknownKey},
      // Dropped where the system checks points when it reads them; never a key that verifies.
      {"point off the curve",
       {{"kty", "EC"}, {"crv", "P-256"}, {"x", x}, {"y", Encoded(off_curve_y)}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    boost::json::object jwk = c.jwk;
    // The case name serves as the kid, both here and in the token, so the entry is the one the
    // token asks for.
    jwk["kid"] = c.kid;
    // A text placed before the key in the array must be skipped too, without making the parser
    // give up on the document.
    const auto keys = ParseKeySet(boost::json::serialize(
        boost::json::object{{"keys", boost::json::array{"not an object", jwk}}}));
    ASSERT_TRUE(keys.has_value()) << c.kid;
    // Signed by the real P-256 key, whose coordinates most entries reuse, so an entry accepted by
    // mistake could verify the token and fail the test.
    const auto verified =
        VerifyIdToken(Signed("ES256", TestKeys().ec256, c.kid, GoodClaims()), *keys, Expected());
    ASSERT_FALSE(verified.has_value()) << c.kid;
    if (c.fault) {
      EXPECT_EQ(verified.error().fault, *c.fault) << c.kid << ": " << verified.error().reason;
    }
  }
}

}  // namespace
}  // namespace quenlith::identity
