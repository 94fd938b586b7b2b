#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::text {

/// `text` with every "%" and two hexadecimal digits replaced by that byte; "+" stays "+", as in
/// a URL path. Empty when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace quenlith::text
