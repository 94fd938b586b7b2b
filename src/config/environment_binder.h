#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace quenlith::config {

/// Parses a decimal integer in the signed 32-bit range: an optional "+" or "-" and digits only.
/// Fails with e.g. "ParseInt32: parsing \"60s\": invalid syntax" or "... value out of
/// range".
[[nodiscard]] Result<std::int32_t> ParseInt32(std::string_view input);

/// Fills a Config from `snapshot` (entries "NAME=value", split at the first "="; a later entry of
/// the same name wins). Required variables: MEMORY_TIMEOUT, MEMORY_CLEANUP_INTERVAL, MAX_RECORDS,
/// PORT, OIDC_AUTHORIZE_ENDPOINT; LOG_FILE defaults to "quenlith.log"; OVERRIDE_HOST is optional.
/// A present but empty variable leaves the field at its zero value. Fails with all field errors
/// in one message: "env: <error>; <error>".
[[nodiscard]] Result<Config> BindConfig(std::span<const std::string> snapshot);

/// The content of a new settings file: "NAME=value" a line, for every core setting in the
/// record's order, with its default value.
std::string DefaultConfigContent();

}  // namespace quenlith::config
