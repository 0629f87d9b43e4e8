// Plan description: the readable text of a resolved plan, one line per model
// input and one per environment actuator.
#pragma once

#include <string>

#include "adapters/adapter_plan.h"

namespace tavrel::adapters {

// "observation:", one indented line per observation plan, "action:", one per
// actuator, then "  clip to (a, b)" with an action clip; lines joined by
// "\n", none after the last.
std::string describe_plan(const AdapterPlan& plan);

}  // namespace tavrel::adapters
