/*
 * Turns the optional clients file into the object that authenticates token requests: a public
 * client when the setting is absent, else a table parsed from the file. Both the clients file and
 * the key files it names are size-limited and refused when other users may read them. ReadKeyFile
 * is handed to the parser, which calls it for each key line it accepts so far.
 */
#include "token_exchange/client_settings.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "crypto/crypto.h"
#include "platform/process.h"
#include "token_exchange/confidential_clients.h"

namespace quenlith::token_exchange {
namespace {

constexpr config::OptionalSetting kSettings[] = {kClientsFile};

}  // namespace

config::FeatureSettings OptionalSettings() { return kSettings; }

Result<crypto::SigningKey> ReadKeyFile(const std::string& path) {
  auto file = platform::ReadPrivateFile(path, kKeyFileLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->readable_by_others) {
    return Fail(fmt::format("key file {} must not be readable by other users (chmod o-r)", path));
  }
  auto key = crypto::SigningKey::FromPem(file->content);
  if (!key) return Fail(fmt::format("key file {}: {}", path, key.error().message));
  return key;
}

Result<std::shared_ptr<const ClientAuthentication>> ReadClientAuthentication(
    const config::SettingsSnapshot& settings, std::string_view issuer) {
  const std::optional<std::string> path = config::ReadOptional(settings, kClientsFile);
  if (!path) return std::make_shared<const PublicClient>();
  auto file = platform::ReadPrivateFile(*path, kClientsFileLimit);
  if (!file) return Fail("Cannot read OIDC_CLIENTS_FILE: " + file.error().message);
  if (file->readable_by_others) {
    return Fail(
        fmt::format("OIDC_CLIENTS_FILE {} must not be readable by other users (chmod o-r)", *path));
  }
  // The origin drops the issuer's path, so a line without a provider covers every path on that
  // host and port that InUrlScope accepts. An issuer with no usable origin leaves no default, and
  // such a line then fails.
  const std::optional<text::UrlScope> issuer_origin =
      issuer.empty() ? std::nullopt : text::OriginScope(issuer);
  auto clients = ParseClientsFile(*path, file->content, &ReadKeyFile, issuer_origin);
  if (!clients) return std::unexpected(std::move(clients.error()));
  return std::make_shared<const ConfidentialClients>(
      std::move(*clients), SystemClock(),
      [](std::span<std::uint8_t> out) { return crypto::FillRandom(out); });
}

}  // namespace quenlith::token_exchange
