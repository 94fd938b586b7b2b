#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_file.h"
#include "platform/environment_lookup.h"

namespace quenlith::config {

/// The settings as start-up reads them, once: the process environment with the settings file's
/// keys placed beneath it. Every reader of a setting is handed this snapshot; the process
/// environment itself is never changed.
class SettingsSnapshot {
 public:
  /// Starts from `entries` ("NAME=value"), as the environment lists its variables.
  explicit SettingsSnapshot(std::vector<std::string> entries = {});

  /// Starts from the process environment as it is now.
  static SettingsSnapshot OfProcessEnvironment();

  /// Adds each of `settings` unless an entry of exactly that name (letter case included) is
  /// listed: such an entry keeps its value, so an environment variable wins over the file. A name
  /// that the platform takes for a listed one (another letter case, on Windows) replaces that
  /// entry's value, as setting the variable would; a name or value that the environment could
  /// not hold is skipped.
  void Place(std::span<const Setting> settings);

  /// Every entry "NAME=value": the environment's in its order, then the placed ones.
  std::span<const std::string> Entries() const { return entries_; }

  /// The value of the first entry whose name the platform takes for `name`; nullopt when none.
  std::optional<std::string> Find(std::string_view name) const;

  /// Find as a look-up function, for modules that take one; it holds a copy of the entries.
  platform::EnvironmentLookup Lookup() const;

 private:
  std::vector<std::string> entries_;
};

}  // namespace quenlith::config
