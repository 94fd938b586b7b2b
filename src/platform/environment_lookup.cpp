/*
 * Builds environment lookups of one callable type, over the live process or over a map the lookup
 * owns.
 */
#include "platform/environment_lookup.h"

#include <cstdlib>
#include <utility>

namespace quenlith::platform {

EnvironmentLookup ProcessEnvironmentLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not guarantee.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // A variable set to nothing gives empty text, not nullopt.
    return std::string(value);
  };
}

EnvironmentLookup FixedEnvironment(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace quenlith::platform
