#include "identity/provider_documents.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "identity/groups_json.h"
#include "text/quote.h"

namespace quenlith::identity {
namespace {

// The object `json` holds, or nullopt when it is not JSON or not an object.
std::optional<boost::json::object> ParseObject(std::string_view json) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(json, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// The text member `name` of `object`, or nullopt when it is absent or not a text.
std::optional<std::string> TextMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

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
  if (DiffersOnlyByFinalSlash(*named, issuer)) {
    // The likeliest slip of all, named plainly; both are addresses, shown without quotes so
    // that the text reads the same in a RADIUS log, after JSON.
    return Fail(
        fmt::format("OIDC_ISSUER={} differs from the provider's issuer {} only by a final "
                    "slash",
                    issuer, *named));
  }
  if (*named != issuer) {
    return Fail(fmt::format("the discovery document names the issuer {}, not {}",
                            text::Quote(*named), text::Quote(issuer)));
  }
  auto jwks_uri = TextMember(*object, "jwks_uri");
  if (!jwks_uri || jwks_uri->empty()) return Fail("the discovery document names no jwks_uri");
  return Discovery{.jwks_uri = std::move(*jwks_uri),
                   .userinfo_endpoint = TextMember(*object, "userinfo_endpoint").value_or("")};
}

Result<TokenAnswer> ParseTokenAnswer(std::string_view json) {
  const auto object = ParseObject(json);
  if (!object) return Fail("the token answer is not a JSON object");
  auto id_token = TextMember(*object, "id_token");
  if (!id_token || id_token->empty()) return Fail("the token answer holds no ID token");
  return TokenAnswer{.id_token = std::move(*id_token),
                     .access_token = TextMember(*object, "access_token").value_or("")};
}

namespace {

// A userinfo answer, which must be a JSON object about `subject`.
Result<boost::json::object> UserinfoObject(std::string_view json, std::string_view subject) {
  auto object = ParseObject(json);
  if (!object) return Fail("the user information is not a JSON object");
  // Section 5.3.4: an answer about another subject must not be used.
  if (TextMember(*object, "sub") != subject) {
    return Fail("the user information is about another subject");
  }
  return std::move(*object);
}

}  // namespace

Result<std::optional<std::string>> UserinfoClaim(std::string_view json, std::string_view subject,
                                                 std::string_view claim) {
  const auto object = UserinfoObject(json, subject);
  if (!object) return std::unexpected(object.error());
  return TextMember(*object, claim);
}

Result<GroupsClaim> UserinfoGroups(std::string_view json, std::string_view subject,
                                   std::string_view path) {
  const auto object = UserinfoObject(json, subject);
  if (!object) return std::unexpected(object.error());
  return ReadGroups(*object, path);
}

}  // namespace quenlith::identity
