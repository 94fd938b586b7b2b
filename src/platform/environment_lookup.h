#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform {

/// Reads one environment variable by name; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// A lookup into the running process's environment, read at each call.
EnvironmentLookup ProcessEnvironmentLookup();

/// A lookup into a fixed set of variables (for tests, or a snapshot taken earlier).
EnvironmentLookup FixedEnvironment(std::map<std::string, std::string, std::less<>> variables);

}  // namespace quenlith::platform
