/*
 * Reads the provider's JSON answers into plain structs, without any network access or kept state.
 * The readers start from ParseObject, so text that isn't a JSON object is turned away before a
 * member is looked at, and they fetch text members through TextMember, which treats a wrong type
 * like absence. Required members that are missing become a failure with a message, while optional
 * ones become an empty string or a default. The two userinfo readers share a further gate that
 * ties the answer to the subject of the ID token.
 */
#include "identity/provider_documents.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <utility>

#include "identity/groups_json.h"
#include "text/quote.h"

namespace quenlith::identity {
namespace {

// The object `json` holds, or nullopt when it is not JSON or not an object.
std::optional<boost::json::object> ParseObject(std::string_view json) {
  // With an error code passed in, malformed text is reported through it rather than thrown. Empty
  // text is an error too.
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(json, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// The text member `name` of `object`, or nullopt when it is absent or not a text.
std::optional<std::string> TextMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  // A number or null under this name reads as absent, but an empty string is returned as it is, so
  // callers that need content must test for it.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The member `name` of `object` when it is an integer above zero.
std::optional<std::int64_t> PositiveInteger(const boost::json::object& object,
                                            std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  // 1800 is accepted; 0, -5, 300.5 and the text "300" all give nullopt.
  if (value->is_int64() && value->as_int64() > 0) return value->as_int64();
  // The upper bound keeps the cast from wrapping: 9223372036854775808, one above INT64_MAX, is
  // refused instead of turning negative.
  if (value->is_uint64() && value->as_uint64() > 0 &&
      value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->as_uint64());
  }
  return std::nullopt;
}

// Tests both directions: "ab" and "ab/" match either way round, since 2 + 1 is 3 and the longer
// one starts with the shorter. Equal strings give false.
bool DiffersOnlyByFinalSlash(std::string_view a, std::string_view b) {
  return (a.size() + 1 == b.size() && b.starts_with(a) && b.ends_with('/')) ||
         (b.size() + 1 == a.size() && a.starts_with(b) && a.ends_with('/'));
}

}  // namespace

Result<Discovery> ParseDiscovery(std::string_view json, std::string_view issuer) {
  const auto object = ParseObject(json);
  if (!object) return Fail("the discovery document is not a JSON object");
  const auto named = TextMember(*object, "issuer");
  if (!named) return Fail("the discovery document names no issuer");
  // Must come before the exact comparison below, which would also refuse this case but with the
  // less helpful message.
  if (DiffersOnlyByFinalSlash(*named, issuer)) {
    // The likeliest slip of all, named plainly; both are addresses, shown without quotes so
    // that the text reads the same in a RADIUS log, after JSON.
    return Fail(
        fmt::format("OIDC_ISSUER={} differs from the provider's issuer {} only by a final "
                    "slash",
                    issuer, *named));
  }
  // Compared byte for byte, so a difference in letter case alone is refused as well.
  if (*named != issuer) {
    return Fail(fmt::format("the discovery document names the issuer {}, not {}",
                            text::Quote(*named), text::Quote(issuer)));
  }
  // The one endpoint that is required, as tokens can't be checked without keys. The others become
  // empty when absent, and an empty userinfo_endpoint makes IdentityVerifier skip that fetch.
  auto jwks_uri = TextMember(*object, "jwks_uri");
  if (!jwks_uri || jwks_uri->empty()) return Fail("the discovery document names no jwks_uri");
  return Discovery{.jwks_uri = std::move(*jwks_uri),
                   .userinfo_endpoint = TextMember(*object, "userinfo_endpoint").value_or(""),
                   .device_authorization_endpoint =
                       TextMember(*object, "device_authorization_endpoint").value_or(""),
                   .token_endpoint = TextMember(*object, "token_endpoint").value_or("")};
}

Result<TokenAnswer> ParseTokenAnswer(std::string_view json) {
  const auto object = ParseObject(json);
  if (!object) return Fail("the token answer is not a JSON object");
  // Only the ID token is required. An absent access_token becomes empty, which rules out asking
  // the userinfo endpoint later.
  auto id_token = TextMember(*object, "id_token");
  if (!id_token || id_token->empty()) return Fail("the token answer holds no ID token");
  return TokenAnswer{.id_token = std::move(*id_token),
                     .access_token = TextMember(*object, "access_token").value_or("")};
}

Result<DeviceAuthorization> ParseDeviceAuthorization(std::string_view json) {
  const auto object = ParseObject(json);
  if (!object) return Fail("the device authorization answer is not a JSON object");
  DeviceAuthorization answer;
  // Pairs each required member's name with the field it fills. The failure names the first one
  // missing in this order: with both user_code and verification_uri absent, it names user_code.
  for (auto [name, member] :
       {std::pair{"device_code", &DeviceAuthorization::device_code},
        std::pair{"user_code", &DeviceAuthorization::user_code},
        std::pair{"verification_uri", &DeviceAuthorization::verification_uri}}) {
    auto value = TextMember(*object, name);
    if (!value || value->empty()) {
      return Fail(fmt::format("the device authorization answer has no {}", name));
    }
    answer.*member = std::move(*value);
  }
  answer.verification_uri_complete = TextMember(*object, "verification_uri_complete").value_or("");
  // A lifetime is required, whereas an interval that is absent, zero or negative falls back to
  // kDefaultPollInterval.
  const auto expires_in = PositiveInteger(*object, "expires_in");
  if (!expires_in) return Fail("the device authorization answer has no positive expires_in");
  answer.expires_in = *expires_in;
  answer.interval = PositiveInteger(*object, "interval").value_or(kDefaultPollInterval);
  return answer;
}

// Returns an empty string both for text that isn't a JSON object and for an object without a text
// "error", so callers can't tell the two apart.
std::string OAuthErrorCode(std::string_view json) {
  const auto object = ParseObject(json);
  if (!object) return {};
  return TextMember(*object, "error").value_or("");
}

namespace {

// A userinfo answer, which must be a JSON object about `subject`.
Result<boost::json::object> UserinfoObject(std::string_view json, std::string_view subject) {
  // An answer with no "sub", or one that isn't text, fails the comparison below too: an empty
  // optional never equals a subject, not even an empty one.
  auto object = ParseObject(json);
  if (!object) return Fail("the user information is not a JSON object");
  // Section 5.3.4: an answer about another subject must not be used.
  if (TextMember(*object, "sub") != subject) {
    return Fail("the user information is about another subject");
  }
  return std::move(*object);
}

}  // namespace

// Has three outcomes: a failure when the answer can't be used, nullopt when it lacks the claim as
// text, and otherwise the claim's value.
Result<std::optional<std::string>> UserinfoClaim(std::string_view json, std::string_view subject,
                                                 std::string_view claim) {
  const auto object = UserinfoObject(json, subject);
  if (!object) return std::unexpected(object.error());
  return TextMember(*object, claim);
}

// Parses the body and checks the subject on its own, so it doesn't depend on UserinfoClaim having
// run first. The whole object goes to ReadGroups because the path may be dotted and lead into
// nested members.
Result<GroupsClaim> UserinfoGroups(std::string_view json, std::string_view subject,
                                   std::string_view path) {
  const auto object = UserinfoObject(json, subject);
  if (!object) return std::unexpected(object.error());
  return ReadGroups(*object, path);
}

}  // namespace quenlith::identity
