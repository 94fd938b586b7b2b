#pragma once

#include "config/config.h"
#include "http/router.h"

namespace quenlith {

/// The five routes, in their order of registration.
http::Router BuildRouter(const config::Config& config);

}  // namespace quenlith
