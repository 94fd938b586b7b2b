#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "identity/groups.h"

namespace quenlith::identity {

/// The groups claim at `path` of `claims`, as GroupsInJson reads it.
GroupsClaim ReadGroups(const boost::json::object& claims, std::string_view path);

}  // namespace quenlith::identity
