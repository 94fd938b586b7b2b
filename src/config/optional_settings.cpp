#include "config/optional_settings.h"

#include <array>

namespace quenlith::config {

namespace {

constexpr std::string_view kMask = "****";

// Later features add their rows here, and to the README's "Optional settings" table.
constexpr std::array<OptionalSetting, 4> kOptionalSettings{{
    {.name = "OIDC_ISSUER"},
    {.name = "OIDC_EXTRA_SCOPES"},
    {.name = "OIDC_USER_CLAIM"},
    {.name = "OIDC_USER_MATCH"},
}};

std::string Show(const OptionalSetting& setting, const std::string& value) {
  switch (setting.shown) {
    case Shown::kUrlPasswordMasked:
      return MaskUrlPassword(value);
    case Shown::kAsIs:
      break;
  }
  return value;
}

}  // namespace

std::span<const OptionalSetting> OptionalSettings() { return kOptionalSettings; }

std::optional<std::string> ReadOptional(const platform::EnvironmentLookup& environment,
                                        std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> OptionalSettingsInForce(std::span<const OptionalSetting> settings,
                                                   const platform::EnvironmentLookup& environment) {
  std::string line;
  for (const OptionalSetting& setting : settings) {
    const std::optional<std::string> value = ReadOptional(environment, setting.name);
    if (!value) {
      continue;
    }
    line += line.empty() ? "Optional settings in force: " : ", ";
    line += setting.name;
    line += '=';
    line += Show(setting, *value);
  }
  if (line.empty()) {
    return std::nullopt;
  }
  return line;
}

std::string MaskUrlPassword(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view authority_text =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  // The last "@" ends the user information: a password may hold an "@" of its own.
  const std::size_t at = authority_text.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t colon = authority_text.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string masked(url.substr(0, authority + colon + 1));
  masked += kMask;
  masked += url.substr(authority + at);
  return masked;
}

}  // namespace quenlith::config
