#pragma once

#include <string_view>

#include "common/error.h"

namespace quenlith::server {

/// The TCP port of a listen address ":<port>" (all interfaces). An empty port gives 0 (any free
/// port). Fails with a "listen tcp ..." text for anything else.
[[nodiscard]] Result<unsigned short> ParseListenPort(std::string_view address);

}  // namespace quenlith::server
