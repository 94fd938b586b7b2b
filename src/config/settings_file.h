#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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

/// Reads and parses the settings file at `path`. Fails with the file system's text (e.g. "open
/// config: permission denied") or the syntax error.
[[nodiscard]] Result<std::vector<Setting>> ReadSettingsFile(const std::string& path);

}  // namespace quenlith::config
