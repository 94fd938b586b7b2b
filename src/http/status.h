#pragma once

#include <string_view>

namespace quenlith::http {

/// The standard reason phrase of an HTTP status ("Moved Permanently" for 301), or empty for a
/// status without one.
std::string_view ReasonPhrase(int status);

}  // namespace quenlith::http
