#pragma once

#include <string_view>
#include <vector>

namespace quenlith::text {

/// The words of `list` separated by runs of blanks and tabs, in order; none for a list of blanks
/// only. The words view `list`.
std::vector<std::string_view> SplitBlankSeparated(std::string_view list);

}  // namespace quenlith::text
