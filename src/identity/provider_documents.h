#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/groups.h"

// The JSON documents of an OpenID provider that the service reads, besides the key set.
namespace quenlith::identity {

/// What the service takes from the provider's discovery document.
struct Discovery {
  std::string jwks_uri;
  /// Empty when the provider names none.
  std::string userinfo_endpoint;
  /// RFC 8628 section 4; empty when the provider names none.
  std::string device_authorization_endpoint{};
  /// Empty when the provider names none.
  std::string token_endpoint{};
};

/// Reads a discovery document (OpenID Connect Discovery 1.0, section 3). Fails unless it is a
/// JSON object whose "issuer" equals `issuer` exactly and whose "jwks_uri" is a non-empty text.
/// An issuer that differs from `issuer` only by a final "/" is named as such, as OIDC_ISSUER's.
[[nodiscard]] Result<Discovery> ParseDiscovery(std::string_view json, std::string_view issuer);

/// What the service takes from a token answer; `access_token` is empty when there is none.
struct TokenAnswer {
  std::string id_token;
  std::string access_token;
};

/// Reads a token answer (RFC 6749 section 5.1). Fails unless it is a JSON object with a
/// non-empty "id_token" text. The failure texts never quote the answer.
[[nodiscard]] Result<TokenAnswer> ParseTokenAnswer(std::string_view json);

/// What the service takes from a device authorization answer (RFC 8628 section 3.2).
struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  /// Empty when the provider gives none.
  std::string verification_uri_complete;
  std::int64_t expires_in = 0;
  /// kDefaultPollInterval when the provider gives none.
  std::int64_t interval = 0;
};

/// Seconds between two token requests of a device sign-in when the provider names none.
inline constexpr std::int64_t kDefaultPollInterval = 5;

/// Reads a device authorization answer. Fails unless it is a JSON object with non-empty
/// "device_code", "user_code" and "verification_uri" texts and a positive integer "expires_in";
/// an "interval" that is absent (or not a positive integer) counts as kDefaultPollInterval. The
/// failure texts never quote the answer.
[[nodiscard]] Result<DeviceAuthorization> ParseDeviceAuthorization(std::string_view json);

/// The "error" text of an OAuth error answer (RFC 6749 section 5.2); empty when the body is no
/// JSON object with such a text.
std::string OAuthErrorCode(std::string_view json);

/// The text claim `claim` of a userinfo answer (OpenID Connect Core 1.0, section 5.3.2), which
/// must be a JSON object whose "sub" equals `subject`. nullopt when the claim is absent or not a
/// text; fails when the answer is not such an object.
[[nodiscard]] Result<std::optional<std::string>> UserinfoClaim(std::string_view json,
                                                               std::string_view subject,
                                                               std::string_view claim);

/// The groups claim at `path` of a userinfo answer, as GroupsInJson reads it. Fails as
/// UserinfoClaim does.
[[nodiscard]] Result<GroupsClaim> UserinfoGroups(std::string_view json, std::string_view subject,
                                                 std::string_view path);

}  // namespace quenlith::identity
