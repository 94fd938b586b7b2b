#include "config/config.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "config/environment_binder.h"
#include "config/settings_file.h"
#include "config/settings_snapshot.h"
#include "logging/process_logger.h"
#include "platform/environment_lookup.h"
#include "platform/process.h"

namespace quenlith::config {

std::string FormatConfig(const Config& config) {
  return fmt::format(
      "{{MemoryTimeout:{} MemoryCleanupInterval:{} MaxRecords:{} Port:{} "
      "OIDCAuthorizeEndpoint:{} LogFile:{} OverrideHost:{}}}",
      config.MemoryTimeout, config.MemoryCleanupInterval, config.MaxRecords, config.Port,
      config.OIDCAuthorizeEndpoint, config.LogFile, config.OverrideHost);
}

namespace {

// The file's keys reach the process environment too, as they always have, for what the system
// and its libraries read there themselves (the time zone of the log's dates, for one); the
// service's own readers take the snapshot. Set before the first log line with a date, and before
// any thread starts. A variable that cannot be set is left as it is.
void ShareWithProcessEnvironment(const SettingsSnapshot& settings) {
  const platform::EnvironmentLookup current = platform::ProcessEnvironmentLookup();
  for (const std::string& entry : settings.Entries()) {
    const std::size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    if (current(name) != value) {
      (void)platform::SetEnvironmentVariable(name, value);
    }
  }
}

}  // namespace

Result<Config> LoadConfigFrom(const std::string& path, SettingsSnapshot& settings,
                              FileKeys file_keys) {
  // Only a file that is surely absent gets the defaults; on any other doubt (access denied) the
  // load below reports what is wrong, and an existing file is never overwritten.
  if (platform::ProbeFile(path) == platform::FileProbe::kMissing) {
    logging::Print("Config file not found, generating defaults at '{}'", path);
    if (Result<void> written = platform::WriteWholeFile(path, DefaultConfigContent(),
                                                        platform::FileAccess::kOwnerOnly);
        !written) {
      return Fail("unable to create config file: " + written.error().message);
    }
  }
  Result<std::vector<Setting>> file = ReadSettingsFile(path);
  if (!file) {
    return Fail("unable to load config file: " + file.error().message);
  }
  settings.Place(*file);
  if (file_keys == FileKeys::kAlsoInProcessEnvironment) {
    ShareWithProcessEnvironment(settings);
  }
  Result<Config> config = BindConfig(settings.Entries());
  if (!config) {
    return Fail("unable to parse environment variables: " + config.error().message);
  }
  logging::Print("Configuration loaded successfully: {}", FormatConfig(*config));
  return config;
}

LoadedConfig LoadConfig() {
  SettingsSnapshot settings = SettingsSnapshot::OfProcessEnvironment();
  Result<Config> config =
      LoadConfigFrom(kConfigFileName, settings, FileKeys::kAlsoInProcessEnvironment);
  if (!config) {
    logging::Fatal("{}", config.error().message);
  }
  return {.config = std::move(*config), .settings = std::move(settings)};
}

}  // namespace quenlith::config
