// The Python result of a local run: the driver's run output as plain lists
// of dicts.
//
//   {"episodes": [{"index", "env_index", "seed", "steps", "reward",
//                  "terminated", "truncated", "success", "duration_s",
//                  "predict_ms", "step_ms"}, ...],
//    "telemetry": [{"op", "component", "metric", "unit", "count", "avg",
//                   "p50", "p95", "p99"}, ...]}
//
// Both lists keep the output's order (episodes in completion order). An
// episode's "seed" is the int the caller gave (seeds are never negative,
// seed_convert.h), None when the episode had none. "success"
// is None when the environment never said. "duration_s" is the whole
// milliseconds divided by 1000. "predict_ms" and "step_ms" are run-wide:
// the mean of the first "model.predict" / "env.step" row of metric
// "rpc.total", 0.0 without one, the same in every episode.
#pragma once

#include <span>
#include <string_view>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "runtime/route_driver.h"
#include "runtime/telemetry_snapshot.h"

namespace tavrel::python {

// The mean of the first row of `op` and `metric`, or 0.0.
double telemetry_mean_of(std::span<const runtime::TelemetryRow> rows, std::string_view op, std::string_view metric);

// The result dict. Needs the lock; an allocation failure is the Python
// error left set.
PyResult<PyRef> build_run_result(const runtime::RouteRunOutput& output);

}  // namespace tavrel::python
