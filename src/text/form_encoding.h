#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlith::text {

/// The media type of a form body.
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

/// `text` escaped for a form or query component: ASCII letters, digits and "-._~" as they are,
/// a space as "+", every other byte as "%XX" with upper-case hexadecimal digits.
std::string FormEscape(std::string_view text);

/// Appends `text` escaped as FormEscape escapes it.
void AppendFormEscaped(std::string& out, std::string_view text);

/// The fields as application/x-www-form-urlencoded text: each as escaped name, "=" and escaped
/// value, sorted by name in ascending byte order (fields of one name keep their order), joined
/// by "&". An empty value still gives "name=".
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace quenlith::text
