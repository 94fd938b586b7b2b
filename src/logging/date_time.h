#pragma once

#include <ctime>
#include <string>

namespace quenlith::logging {

/// Appends "YYYY/MM/DD HH:MM:SS" (no trailing blank).
void AppendDateTime(std::string& out, const std::tm& local);

/// Appends "YYYY/MM/DD - HH:MM:SS", the request line's form.
void AppendDateDashTime(std::string& out, const std::tm& local);

}  // namespace quenlith::logging
