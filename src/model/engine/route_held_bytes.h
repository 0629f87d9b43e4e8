// The bytes one route's records hold in memory, as RouteByteBudget counts
// them: the record itself and everything it owns on the heap (texts past
// their inline buffer, vectors by capacity, map nodes, nested specs, plan
// entries and notes). An estimate of the allocations, not of the
// allocator's overhead; the same record always counts the same.
#pragma once

#include <cstdint>

#include "model/engine/served_route.h"
#include "spaces/space_spec.h"
#include "wire/contract_conversion.h"

namespace tavrel::model {

std::uint64_t space_spec_held_bytes(const spaces::SpaceSpec& spec);
std::uint64_t contract_held_bytes(const wire::EnvContract& contract);
std::uint64_t served_route_held_bytes(const ServedRoute& route);

}  // namespace tavrel::model
