#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/environment_lookup.h"

namespace quenlith::config {

/// How an optional setting's value is shown in the start-up line.
enum class Shown {
  kAsIs,
  kUrlPasswordMasked,  // the password of a URL's user information becomes "****"
};

/// A setting beyond the configuration record: read from the environment (the settings file places
/// its keys there), opt-in, and named in one start-up line when set.
struct OptionalSetting {
  std::string_view name;
  Shown shown = Shown::kAsIs;
};

/// Every optional setting the program reads, in the order the start-up line names them.
std::span<const OptionalSetting> OptionalSettings();

/// The value of an optional setting, or nullopt when it is unset or empty.
std::optional<std::string> ReadOptional(const platform::EnvironmentLookup& environment,
                                        std::string_view name);

/// "Optional settings in force: NAME=value, ..." for the settings of `settings` that are set,
/// secrets masked; nullopt when none is set.
std::optional<std::string> OptionalSettingsInForce(std::span<const OptionalSetting> settings,
                                                   const platform::EnvironmentLookup& environment);

/// `url` with the password of its user information replaced by "****"; unchanged without one.
std::string MaskUrlPassword(std::string_view url);

}  // namespace quenlith::config
