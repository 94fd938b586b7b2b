#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "service/service.h"

namespace quenlith::service {

/// The unit's file name: the service name followed by ".service".
std::string SystemdUnitFileName(const ServiceDescription& description);

/// The systemd unit that runs the executable at `executable_path` (absolute) as the service:
/// its folder as working directory and the only writable place, SIGINT as stop signal, restart
/// on failure and the hardening of a service that only listens and calls out. Fails when the
/// path is not absolute or holds a character a unit file cannot carry (control characters,
/// quotes, backslashes, blanks at either end of a component).
[[nodiscard]] Result<std::string> SystemdUnitText(const ServiceDescription& description,
                                                  std::string_view executable_path);

}  // namespace quenlith::service
