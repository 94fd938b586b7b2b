#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "config/settings_snapshot.h"

namespace quenlith::config {

/// Turns a value into the text the start-up line shows, a secret in it masked.
using ShowValue = std::string (*)(std::string_view value);

/// A setting beyond the `Config` record: opt-in, read from the settings snapshot, and named in
/// the start-up line when set. Each feature declares its own beside the code that reads them.
struct OptionalSetting {
  std::string_view name;
  ShowValue show = nullptr;  ///< null: the value is shown as it is
};

/// An optional setting with the reading of its text into the value its feature uses. `parse`
/// fails with the whole line to report.
template <typename Value>
struct ParsedSetting : OptionalSetting {
  Result<Value> (*parse)(std::string_view text) = nullptr;
};

/// One feature's optional settings, in the order the start-up line names them.
using FeatureSettings = std::span<const OptionalSetting>;

/// The text of `setting` in `settings`, or nullopt when it is unset or empty.
std::optional<std::string> ReadOptional(const SettingsSnapshot& settings,
                                        const OptionalSetting& setting);

/// The value of `setting` in `settings`, or nullopt when it is unset or empty. Fails with the
/// error of the setting's parse.
template <typename Value>
[[nodiscard]] Result<std::optional<Value>> ReadOptional(const SettingsSnapshot& settings,
                                                        const ParsedSetting<Value>& setting) {
  const std::optional<std::string> text =
      ReadOptional(settings, static_cast<const OptionalSetting&>(setting));
  if (!text) {
    return std::optional<Value>();
  }
  Result<Value> value = setting.parse(*text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return std::optional<Value>(std::move(*value));
}

/// "Optional settings in force: NAME=value, ..." for the settings of `features` that are set in
/// `settings`, feature by feature, each value as its setting shows it; nullopt when none is set.
std::optional<std::string> OptionalSettingsInForce(std::span<const FeatureSettings> features,
                                                   const SettingsSnapshot& settings);

/// The error of a setting whose value breaks its rule: "Invalid NAME=\"value\": rule".
Error InvalidSetting(std::string_view name, std::string_view value, std::string_view rule);

}  // namespace quenlith::config
