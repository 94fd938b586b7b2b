#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/optional_settings.h"
#include "config/settings_snapshot.h"
#include "token_exchange/client_authentication.h"
#include "token_exchange/clients_file.h"

namespace quenlith::token_exchange {

/// OIDC_CLIENTS_FILE: the file that says how confidential clients authenticate at the token
/// endpoint (a path relative to the working folder, the executable's, or absolute). The start-up
/// line shows the path only.
inline constexpr config::OptionalSetting kClientsFile{.name = "OIDC_CLIENTS_FILE"};

/// The client authentication's optional settings: OIDC_CLIENTS_FILE.
config::FeatureSettings OptionalSettings();

/// Most bytes of a clients file, and of a private_key_jwt line's key file: both are small, and a
/// path that names something endless must not fill the memory.
inline constexpr std::size_t kClientsFileLimit = std::size_t{1024} * 1024;
inline constexpr std::size_t kKeyFileLimit = std::size_t{64} * 1024;

/// The key of a private_key_jwt line: the PEM file at `path`. Fails with the reading's own text,
/// with "key file <path> must not be readable by other users (chmod o-r)" when others may read
/// it, or with "key file <path>: <reason>" for a key that cannot sign.
[[nodiscard]] Result<crypto::SigningKey> ReadKeyFile(const std::string& path);

/// A public client when OIDC_CLIENTS_FILE is unset; else the clients the file names, read once,
/// here, with system time and secure random numbers for their assertions; a line that names no
/// provider belongs to the origin of `issuer` (OIDC_ISSUER; empty when unset). Fails with one
/// line for the log: the file cannot be read ("Cannot read OIDC_CLIENTS_FILE: <reason>"),
/// others may read it ("OIDC_CLIENTS_FILE <path> must not be readable by other users (chmod
/// o-r)"), or a line cannot be used (ParseClientsFile).
[[nodiscard]] Result<std::shared_ptr<const ClientAuthentication>> ReadClientAuthentication(
    const config::SettingsSnapshot& settings, std::string_view issuer);

}  // namespace quenlith::token_exchange
