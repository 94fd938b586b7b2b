// The settings-file reader on arbitrary bytes: it must end with settings or one of its three
// syntax errors, and what it returns must hold the reader's own promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "config/settings_file.h"

namespace {

bool IsKnownError(std::string_view message) {
  return message.starts_with("unexpected character ") || message == "zero length string" ||
         message.starts_with("unterminated quoted value ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto settings = quenlith::config::ParseSettings(bytes);
  if (!settings) {
    if (!IsKnownError(settings.error().message)) std::abort();
    return 0;
  }
  // Each key once, never empty.
  std::set<std::string_view> keys;
  for (const auto& setting : *settings) {
    if (setting.key.empty() || !keys.insert(setting.key).second) std::abort();
  }
  return 0;
}
