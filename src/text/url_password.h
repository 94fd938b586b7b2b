#pragma once

#include <string>
#include <string_view>

namespace quenlith::text {

/// `url` with the password of its user information replaced by "****"; unchanged without one.
/// For addresses shown in logs, answers and the start-up line.
std::string MaskUrlPassword(std::string_view url);

}  // namespace quenlith::text
