#pragma once

#include <string>
#include <string_view>

namespace quenlith::text {

/// A system's error text ("Permission denied") in the form the service's reasons take: the
/// first letter lower-cased ("permission denied"), unless it opens an acronym ("RPC struct is
/// bad" stays as it is). Every other byte is kept.
std::string SystemReason(std::string_view system_text);

}  // namespace quenlith::text
