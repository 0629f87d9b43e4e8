// The served route a Python model's configure_fn hands back for one
// environment: the dict {"plan", "customs", "obs_encodings",
// "action_encodings"} read into the engine's ServedRoute.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "model/engine/served_route.h"
#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "wire/contract_conversion.h"

namespace tavrel::python {

// With the lock held: calls `configure_fn` with an EnvContract of
// `contract` and reads its answer. None gives no route. Refusals, in this
// order: not a dict (the instance-check TypeError); "served route is
// missing 'plan'" (ValueError); "served route 'plan' is not an AdapterPlan"
// (TypeError); "customs" present but not a dict, or holding a key that is
// not a str (TypeError); then ValueError "env contract missing
// observation_space" / "env contract missing action_space". Keys other than
// the four are ignored, a None hook is no hook, and no callable is tested
// for being callable. configure_fn's own exception propagates.
PyResult<std::optional<model::ServedRoute>> read_served_route(PyObject* configure_fn,
                                                              const wire::EnvContract& contract);

// From a thread without the lock (the engine's blocking worker): takes the
// lock for read_served_route and gives its failure as the exception's text
// ("ValueError: served route is missing 'plan'"); "interpreter is
// finalizing" once it is. The reference to configure_fn is released before
// the lock is let go.
std::expected<std::optional<model::ServedRoute>, std::string> extract_served_route(PyRef configure_fn,
                                                                                   wire::EnvContract contract);

}  // namespace tavrel::python
