#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/signing.h"
#include "text/url_scope.h"

namespace quenlith::token_exchange {

/// How a confidential client proves itself at the token endpoint.
enum class ClientMethod {
  kClientSecretBasic,  // the secret in an Authorization: Basic field
  kClientSecretPost,   // the secret in the form
  kPrivateKeyJwt,      // an assertion signed with the client's private key (RFC 7523)
};

/// What the clients file says of one client.
struct ClientCredentials {
  ClientMethod method = ClientMethod::kClientSecretBasic;
  /// The two secret methods: the secret.
  std::string secret{};
  /// private_key_jwt: the signing key and its key id (empty: none in the header).
  std::shared_ptr<const crypto::SigningKey> key{};
  std::string key_id{};
  /// The provider the client belongs to: its credentials go to no token address outside it.
  text::UrlScope provider{};
};

/// The confidential clients by client id.
using ClientTable = std::map<std::string, ClientCredentials, std::less<>>;

/// Reads the key file a private_key_jwt line names, as written there; fails with a whole reason
/// that names the file and never quotes the key.
using KeyReader = std::function<Result<crypto::SigningKey>(const std::string& path)>;

/// The clients of a clients file's `content`: one client a line, "<client id> <method> <value>
/// [<key id>] [<provider>]" separated by blanks and tabs, the key id only for private_key_jwt;
/// blank lines and lines whose first non-blank is "#" skipped; a final CR of a line ignored.
/// The provider is the base address of the provider the client belongs to (http or https, host,
/// optional port and path); a line without one belongs to `default_provider`. For
/// private_key_jwt a fourth field that starts with "http://" or "https://" is the provider, any
/// other a key id. Fails with "OIDC_CLIENTS_FILE <file_path> line <n>: <reason>" for the first
/// line that cannot be used (missing method or value, unknown method, too many fields, a
/// provider that is no base address, no provider and no `default_provider`, a key `read_key`
/// refuses, a client named twice); the reason never quotes a secret, nor a field where a secret
/// may stand.
[[nodiscard]] Result<ClientTable> ParseClientsFile(
    std::string_view file_path, std::string_view content, const KeyReader& read_key,
    const std::optional<text::UrlScope>& default_provider);

}  // namespace quenlith::token_exchange
