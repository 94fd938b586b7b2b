#include "identity/groups.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "identity/groups_json.h"

namespace quenlith::identity {
namespace {

// The value at `path` under `object`: the whole path as one name first, then each name before
// a dot that holds an object, with the rest of the path inside it. So both
// "resource_access.radius.roles" and a name with dots of its own are found.
const boost::json::value* Find(const boost::json::object& object, std::string_view path) {
  if (const boost::json::value* whole = object.if_contains(path)) return whole;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    const boost::json::value* outer = object.if_contains(path.substr(0, dot));
    if (outer == nullptr || !outer->is_object()) continue;
    if (const boost::json::value* inner = Find(outer->get_object(), path.substr(dot + 1))) {
      return inner;
    }
  }
  return nullptr;
}

// OpenID Connect Core 1.0, section 5.6.2: `_claim_names` names the claims a provider serves
// from elsewhere, as a large directory does with the groups of a member of many.
bool MovedOut(const boost::json::object& claims, std::string_view path) {
  const boost::json::value* names = claims.if_contains("_claim_names");
  if (names == nullptr || !names->is_object()) return false;
  const boost::json::object& moved = names->get_object();
  if (moved.contains(path)) return true;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos;
       dot = path.find('.', dot + 1)) {
    if (moved.contains(path.substr(0, dot))) return true;
  }
  return false;
}

// Some directories say only that there are groups, in implicit sign-ins.
bool SaysItHasGroups(const boost::json::object& claims) {
  const boost::json::value* has = claims.if_contains("hasgroups");
  return has != nullptr && has->is_bool() && has->get_bool();
}

GroupsClaim Listed(std::vector<std::string> names) {
  for (const std::string& name : names) {
    if (name.size() > kLongestGroup) return GroupsClaim{.found = GroupsClaim::Found::kTooLong};
  }
  return GroupsClaim{.found = GroupsClaim::Found::kListed, .names = std::move(names)};
}

}  // namespace

GroupsClaim ReadGroups(const boost::json::object& claims, std::string_view path) {
  if (MovedOut(claims, path)) return GroupsClaim{.found = GroupsClaim::Found::kMovedOut};
  const boost::json::value* value = Find(claims, path);
  if (value == nullptr) {
    return GroupsClaim{.found = SaysItHasGroups(claims) ? GroupsClaim::Found::kMovedOut
                                                        : GroupsClaim::Found::kAbsent};
  }
  if (const boost::json::string* one = value->if_string()) {
    return Listed({std::string(*one)});
  }
  const boost::json::array* list = value->if_array();
  if (list == nullptr) return GroupsClaim{.found = GroupsClaim::Found::kListed};
  std::vector<std::string> names;
  for (const boost::json::value& member : *list) {
    const boost::json::string* name = member.if_string();
    if (name == nullptr) continue;
    // Stops at the first group past the bound: nothing more is copied.
    if (names.size() == kMostGroups) return GroupsClaim{.found = GroupsClaim::Found::kTooMany};
    names.emplace_back(*name);
  }
  return Listed(std::move(names));
}

GroupsClaim GroupsInJson(std::string_view json, std::string_view path) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(json, error);
  if (error || !value.is_object()) return GroupsClaim{};
  return ReadGroups(value.get_object(), path);
}

}  // namespace quenlith::identity
