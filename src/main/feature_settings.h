#pragma once

#include <vector>

#include "config/optional_settings.h"

namespace quenlith {

/// The optional settings of every feature, feature by feature, in the order the start-up line
/// names them.
std::vector<config::FeatureSettings> FeatureOptionalSettings();

}  // namespace quenlith
