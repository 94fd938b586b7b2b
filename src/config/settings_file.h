#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/environment.h"

namespace quenlith::config {

/// One assignment of a settings file.
struct Setting {
  std::string key;
  std::string value;

  friend bool operator==(const Setting&, const Setting&) = default;
};

/// Reads the bytes of a settings file (KEY=VALUE lines, comments, quoting, references to earlier
/// keys). Returns each key once, in order of first appearance, with the value of its last
/// assignment; statements without a separator (the empty key) are left out. Fails with the first
/// syntax error: "unexpected character <c> in variable name near <rest>" (both quoted as
/// text::Quote does), "zero length string" or "unterminated quoted value <line>".
[[nodiscard]] Result<std::vector<Setting>> ParseSettings(std::string_view bytes);

/// Places each setting into `environment` unless a variable of exactly that name is already
/// listed there; such a variable keeps its value. Failures to set a variable are ignored.
void PlaceSettings(std::span<const Setting> settings, Environment& environment);

/// Reads the settings file at `path` and places its keys into `environment`. Fails with the file
/// system's text (e.g. "open config: permission denied") or the syntax error; nothing is placed
/// then.
[[nodiscard]] Result<void> LoadSettingsFile(const std::string& path, Environment& environment);

}  // namespace quenlith::config
