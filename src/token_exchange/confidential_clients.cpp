/*
 * Adds a confidential client's credentials to a token request, by one of three methods: a Basic
 * authorization value, a secret in the form, or a signed assertion. Apply looks the client up,
 * checks both addresses against its provider, and only then builds the credentials. A client that
 * is not in the table passes through unchanged, as a public one would. The assertion path draws a
 * random id, reads the clock and signs before it touches the form, so a failure leaves the request
 * as it was.
 */
#include "token_exchange/confidential_clients.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "http/json_writer.h"
#include "text/base64url.h"
#include "text/form_encoding.h"

namespace quenlith::token_exchange {
namespace {

// A jti of 128 random bits cannot repeat in any assertion's lifetime.
constexpr std::size_t kAssertionIdBytes = 16;

std::string Base64Url(std::string_view text) {
  return text::Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The algorithm comes from the key itself, so header and signature agree. An empty key id leaves
// "kid" out instead of writing an empty one.
std::string HeaderJson(const crypto::SigningKey& key, std::string_view key_id) {
  std::string out = "{\"alg\":";
  http::AppendJsonString(out, crypto::JwsAlgorithmName(key.algorithm()));
  if (!key_id.empty()) {
    out += ",\"kid\":";
    http::AppendJsonString(out, key_id);
  }
  out += R"(,"typ":"JWT"})";
  return out;
}

// The client speaks for itself, so its id is both issuer and subject.
std::string ClaimsJson(const AssertionClaims& claims) {
  std::string out = "{\"iss\":";
  http::AppendJsonString(out, claims.client_id);
  out += ",\"sub\":";
  http::AppendJsonString(out, claims.client_id);
  out += ",\"aud\":";
  http::AppendJsonString(out, claims.audience);
  out += ",\"jti\":";
  http::AppendJsonString(out, claims.id);
  // In the format string "}}" stands for one literal brace, so the text ends with the expiry and a
  // single "}" that closes the object.
  out += fmt::format(R"(,"iat":{},"exp":{}}})", claims.issued_at,
                     claims.issued_at + kAssertionLifetime.count());
  return out;
}

// Only the value is escaped; `name` must already be fit for a form. The "&" is left out for an
// empty body, which would otherwise start with an empty field.
void AppendField(std::string& body, std::string_view name, std::string_view value) {
  if (!body.empty()) body += '&';
  body += name;
  body += '=';
  text::AppendFormEscaped(body, value);
}

// The message names the client but not the address.
Result<void> CheckInProvider(std::string_view client_id, const ClientCredentials& client,
                             std::string_view address) {
  if (text::InUrlScope(client.provider, address)) return {};
  return Fail(fmt::format("url lies outside the provider of client {}", client_id));
}

}  // namespace

Result<std::string> SignClientAssertion(const AssertionClaims& claims,
                                        const crypto::SigningKey& key, std::string_view key_id) {
  // The signature covers exactly this text, and the same string is returned in front of it;
  // building the JSON a second time could break the match.
  std::string signing_input =
      Base64Url(HeaderJson(key, key_id)) + '.' + Base64Url(ClaimsJson(claims));
  auto signature = key.Sign(signing_input);
  if (!signature) {
    return Fail("the client assertion could not be signed: " + signature.error().message);
  }
  return signing_input + '.' + text::Base64UrlEncode(*signature);
}

Result<void> ConfidentialClients::Admits(std::string_view client_id,
                                         std::string_view token_address) const {
  const auto found = clients_.find(client_id);
  // An unlisted client has no credentials to protect, so no address is refused.
  if (found == clients_.end()) return {};
  return CheckInProvider(client_id, found->second, token_address);
}

Result<void> ConfidentialClients::Apply(std::string_view client_id, std::string_view token_endpoint,
                                        TokenRequest& request) const {
  const auto found = clients_.find(client_id);
  if (found == clients_.end()) return {};
  const ClientCredentials& client = found->second;
  // Checked again here, where the credentials leave: whatever chose the address, they go to
  // their own provider or nowhere.
  for (const std::string_view address : {std::string_view(request.url), token_endpoint}) {
    // Both addresses must pass before the request is changed, so a refusal leaves nothing half
    // added.
    if (auto inside = CheckInProvider(client_id, client, address); !inside) return inside;
  }
  switch (client.method) {
    case ClientMethod::kClientSecretBasic: {
      // Each half is escaped before the join, so a colon inside the id or the secret is not taken
      // for the separator: "a:b" and "c" give "a%3Ab:c".
      const std::string pair = text::FormEscape(client_id) + ':' + text::FormEscape(client.secret);
      request.authorization =
          "Basic " + text::Base64Encode(std::span(
                         reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
      return {};
    }
    case ClientMethod::kClientSecretPost:
      AppendField(request.body, "client_secret", client.secret);
      return {};
    case ClientMethod::kPrivateKeyJwt:
      break;
  }
  // Only private_key_jwt gets here. The parser sets a key for that method, and credentials built
  // elsewhere must do so too, since the pointer is dereferenced below.
  std::array<std::uint8_t, kAssertionIdBytes> id_bytes{};
  if (auto filled = random_(id_bytes); !filled) {
    return Fail("no random source for the client assertion: " + filled.error().message);
  }
  const std::string id = text::Base64UrlEncode(id_bytes);
  // The claims count whole seconds since the clock's epoch; the cast drops any fraction.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch());
  // The audience is the token endpoint even when the request goes to another address of the same
  // provider.
  auto assertion = SignClientAssertion(
      {.client_id = client_id, .audience = token_endpoint, .id = id, .issued_at = now.count()},
      *client.key, client.key_id);
  if (!assertion) return std::unexpected(std::move(assertion.error()));
  AppendField(request.body, "client_assertion_type", kJwtBearerAssertionType);
  AppendField(request.body, "client_assertion", *assertion);
  return {};
}

}  // namespace quenlith::token_exchange
