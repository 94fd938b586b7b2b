/*
 * Reads opt-in settings from the snapshot and words the start-up line and the error text about
 * them. The line goes through ReadOptional as well, so an empty value counts as unset there too.
 */
#include "config/optional_settings.h"

#include "text/quote.h"

namespace quenlith::config {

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
      // A line that is still empty marks the first setting found, so the heading appears once and
      // later entries get a comma.
      line += line.empty() ? "Optional settings in force: " : ", ";
      line += setting.name;
      line += '=';
      // With a show function, only its result enters the line, not the raw value.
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

}  // namespace quenlith::config
