#include "config/optional_settings.h"

#include "text/quote.h"

namespace quenlith::config {

namespace {

constexpr std::string_view kMask = "****";

}  // namespace

std::optional<std::string> ReadOptional(const SettingsSnapshot& settings,
                                        const OptionalSetting& setting) {
  std::optional<std::string> value = settings.Find(setting.name);
  if (!value || value->empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> OptionalSettingsInForce(std::span<const FeatureSettings> features,
                                                   const SettingsSnapshot& settings) {
  std::string line;
  for (const FeatureSettings feature : features) {
    for (const OptionalSetting& setting : feature) {
      const std::optional<std::string> value = ReadOptional(settings, setting);
      if (!value) {
        continue;
      }
      line += line.empty() ? "Optional settings in force: " : ", ";
      line += setting.name;
      line += '=';
      line += setting.show == nullptr ? *value : setting.show(*value);
    }
  }
  if (line.empty()) {
    return std::nullopt;
  }
  return line;
}

Error InvalidSetting(std::string_view name, std::string_view value, std::string_view rule) {
  std::string message = "Invalid ";
  message.append(name).append("=").append(text::Quote(value)).append(": ").append(rule);
  return Error{std::move(message)};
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
