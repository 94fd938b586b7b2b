#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "service/service.h"

namespace quenlith::service {

/// The unit's file name: the service name followed by ".service".
std::string SystemdUnitFileName(const ServiceDescription& description);

/// The account the service runs under unless tests name another.
inline constexpr std::string_view kServiceAccount = "quenlith";

/// True for a name useradd takes for a system account: a lower-case letter or "_", then at most
/// 31 lower-case letters, digits, "_" or "-".
bool IsAccountName(std::string_view name);

/// The systemd unit that runs the executable at `executable_path` (absolute) as the service:
/// under `account`, its folder as working directory and the only writable place (the
/// executable itself read-only), SIGINT as stop signal, restart on failure and the hardening of
/// a service that only listens and calls out. Fails when the path is not absolute or holds a
/// character a unit file cannot carry (control characters, quotes, backslashes, blanks at
/// either end of a component), or when `account` is no account name.
[[nodiscard]] Result<std::string> SystemdUnitText(const ServiceDescription& description,
                                                  std::string_view executable_path,
                                                  std::string_view account = kServiceAccount);

}  // namespace quenlith::service
