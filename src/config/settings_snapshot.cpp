#include "config/settings_snapshot.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/process.h"

namespace quenlith::config {
namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string> FindIn(std::span<const std::string> entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (platform::SameEnvironmentName(NameOf(entry), name)) {
      const std::size_t equals = entry.find('=');
      return equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

SettingsSnapshot::SettingsSnapshot(std::vector<std::string> entries)
    : entries_(std::move(entries)) {}

SettingsSnapshot SettingsSnapshot::OfProcessEnvironment() {
  return SettingsSnapshot(platform::EnvironmentSnapshot());
}

void SettingsSnapshot::Place(std::span<const Setting> settings) {
  // Only what was listed before the file counts as present.
  std::unordered_set<std::string> present;
  for (const std::string& entry : entries_) {
    present.emplace(NameOf(entry));
  }
  for (const Setting& setting : settings) {
    if (present.contains(setting.key) ||
        !platform::CanHoldEnvironmentVariable(setting.key, setting.value)) {
      continue;  // what is then missing, the binder reports
    }
    const auto same_name = [&setting](const std::string& entry) {
      return platform::SameEnvironmentName(NameOf(entry), setting.key);
    };
    if (auto listed = std::find_if(entries_.begin(), entries_.end(), same_name);
        listed != entries_.end()) {
      *listed = std::string(NameOf(*listed)) + "=" + setting.value;
    } else {
      entries_.push_back(setting.key + "=" + setting.value);
    }
  }
}

std::optional<std::string> SettingsSnapshot::Find(std::string_view name) const {
  return FindIn(entries_, name);
}

platform::EnvironmentLookup SettingsSnapshot::Lookup() const {
  return [entries = entries_](std::string_view name) { return FindIn(entries, name); };
}

}  // namespace quenlith::config
