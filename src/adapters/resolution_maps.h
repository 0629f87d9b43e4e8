// The working maps of plan resolution: the environment's joined leaves by
// role, and the roles it declares on leaves of a kind this build does not
// know. Built once per resolution from the join and dropped with it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/join.h"
#include "adapters/node_path.h"

namespace tavrel::adapters {

// Every map is ordered by role text in byte order.
struct ResolutionMaps {
  std::map<std::string, JoinedImage, std::less<>> cameras;
  std::map<std::string, JoinedState, std::less<>> states;
  std::map<std::string, NodePath, std::less<>> texts;
  // Role to kind text; of two leaves naming one role, the later one.
  std::map<std::string, std::string, std::less<>> unrecognized_kinds;
};

// The maps of `joined`: images, then states, then texts, each pass failing
// at a role met twice with "duplicate env {image|state|text} role {role}";
// then the unrecognized kinds (which never fail).
std::expected<ResolutionMaps, std::string> build_resolution_maps(const JoinedTags& joined);

// For a role no map offers: "model input {path} needs role {role} but the env
// declares it as unrecognized observation kind {kind}; upgrade the runtime"
// when the env tags it on a leaf of unknown kind; else success.
std::expected<void, std::string> check_unrecognized_role(const ResolutionMaps& maps, const NodePath& input_path,
                                                         std::string_view role);

// The roles of one map, in byte order, for the "env offers [...]" lists.
template <class Map>
std::vector<std::string> resolution_map_roles(const Map& map) {
  std::vector<std::string> roles;
  roles.reserve(map.size());
  for (const auto& entry : map) roles.push_back(entry.first);
  return roles;
}

}  // namespace tavrel::adapters
