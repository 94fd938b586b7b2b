#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlith::platform {

/// Full path of the running executable; fails when the platform cannot tell.
[[nodiscard]] Result<std::string> ExecutablePath();

/// Makes `directory` the working directory.
[[nodiscard]] Result<void> ChangeDirectory(const std::string& directory);

/// Every variable of the process environment as "NAME=value", in the platform's order.
std::vector<std::string> EnvironmentSnapshot();

/// Sets (or replaces) one environment variable.
[[nodiscard]] Result<void> SetEnvironmentVariable(const std::string& name, const std::string& value);

/// Raises the soft limit of open files to the hard limit; servers with many connections need it.
void RaiseOpenFileLimit();

}  // namespace quenlith::platform
