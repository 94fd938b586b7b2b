#pragma once

#include <string>
#include <vector>

namespace quenlith::platform {

/// The calls that led here, innermost first, one text per frame, as far as the platform can
/// tell; empty where it cannot.
std::vector<std::string> CurrentCallStack();

}  // namespace quenlith::platform
