/*
 * Backs one interface with either the real process variables, through the platform calls, or a
 * private list that Set edits in place.
 */
#include "config/environment.h"

#include <string_view>
#include <utility>

#include "platform/process.h"

namespace quenlith::config {

std::vector<std::string> ProcessEnvironment::Snapshot() const {
  return platform::EnvironmentSnapshot();
}

Result<void> ProcessEnvironment::Set(const std::string& name, const std::string& value) {
  return platform::SetEnvironmentVariable(name, value);
}

MemoryEnvironment::MemoryEnvironment(std::vector<std::string> entries)
    : entries_(std::move(entries)) {}

std::vector<std::string> MemoryEnvironment::Snapshot() const { return entries_; }

Result<void> MemoryEnvironment::Set(const std::string& name, const std::string& value) {
  if (!platform::CanHoldEnvironmentVariable(name, value)) {
    return Fail("setenv: invalid argument");
  }
  // The "=" makes the whole name count: setting PORT leaves an entry "PORTAL=1" alone.
  const std::string prefix = name + "=";
  for (std::string& entry : entries_) {
    if (entry.starts_with(prefix)) {
      // Replacing in place keeps the entry's position; only the first match is changed.
      entry = prefix + value;
      return {};
    }
  }
  entries_.push_back(prefix + value);
  return {};
}

}  // namespace quenlith::config
