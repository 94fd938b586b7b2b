#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "config/settings_snapshot.h"

namespace quenlith::config {

/// The service's settings, bound once at start-up and passed by value.
struct Config {
  std::int64_t MemoryTimeout = 0;          // seconds a login record lives
  std::int64_t MemoryCleanupInterval = 0;  // seconds between removals of expired records
  std::int64_t MaxRecords = 0;             // records the store holds at most
  std::string Port;                        // listen address is ":" + Port
  std::string OIDCAuthorizeEndpoint;       // token endpoint path below the provider's base
  std::string LogFile;                     // log file path, relative to the working directory
  std::string OverrideHost;                // public base address; empty: the request's host

  friend bool operator==(const Config&, const Config&) = default;
};

/// Name of the settings file in the working directory.
inline constexpr char kConfigFileName[] = "config";

/// The record as "{MemoryTimeout:60 MemoryCleanupInterval:30 ... OverrideHost:}".
std::string FormatConfig(const Config& config);

/// Where the settings file's keys go besides the snapshot.
enum class FileKeys {
  kSnapshotOnly,
  // Also set in the process environment where it does not name them, for what the system and
  // its libraries read there (the local time zone): the process's own start-up.
  kAlsoInProcessEnvironment,
};

/// The loading sequence against the settings file at `path` and `settings`: writes the default
/// file when `path` does not exist (logging "Config file not found, generating defaults at
/// '<path>'"), places the file's keys into `settings`, binds the record and logs "Configuration
/// loaded successfully: {...}". Fails with the whole line to report: "unable to create config
/// file: ...", "unable to load config file: ..." (nothing is placed then) or "unable to parse
/// environment variables: ...".
[[nodiscard]] Result<Config> LoadConfigFrom(const std::string& path, SettingsSnapshot& settings,
                                            FileKeys file_keys = FileKeys::kSnapshotOnly);

/// What start-up reads once: the record, and the snapshot that every other setting is read from.
struct LoadedConfig {
  Config config;
  SettingsSnapshot settings;
};

/// LoadConfigFrom with "config" in the working directory and a snapshot of the process
/// environment, the file's keys also set in the process environment. On any failure logs its line
/// and ends the process with exit status 1.
LoadedConfig LoadConfig();

}  // namespace quenlith::config
