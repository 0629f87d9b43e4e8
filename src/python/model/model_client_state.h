// What a PyModelClient holds and how it connects.
//
// One ModelClientState per Python object, owned by it. The object's access
// counter lets one changing call (reset, predict, close) run at a time, so
// the route inside is never driven by two operations at once; the getters
// only read what the connect stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "model/client/remote_model.h"
#include "python/client/client_timeout.h"
#include "python/core/py_error.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"

namespace tavrel::python {

inline constexpr std::string_view kModelClientComponent = "model_client";

struct ModelClientState {
  model::RemoteModel remote;
  // Copies of the contract's spaces: observations are encoded and actions
  // decoded under them, and the space getters answer from them.
  spaces::SpaceSpec observation_space;
  spaces::SpaceSpec action_space;
  // The connection's "tcp://host:port" text.
  std::string address;
  ClientTimeout request_timeout;
  base::Runtime* runtime = nullptr;  // the shared model runtime
  // Set by close: the route is released and the connection let go.
  bool closed = false;
};

// The refusal of reset and predict after close.
inline constexpr std::string_view kModelClientClosed = "PyModelClient is closed";

// The constructor's arguments once extracted; `env_contract` borrowed.
struct ModelClientArgs {
  std::string address;
  PyObject* env_contract = nullptr;
  std::uint32_t execution_horizon = 1;
  std::optional<double> connect_timeout_seconds;
  std::optional<double> request_timeout_seconds;
};

// Reads the contract attribute by attribute (id, num_envs, render_mode,
// observation_space, action_space, metadata; the autoreset mode is always
// DISABLED), converts the two timeouts, then connects with the lock
// released, bounded by the connect timeout only (no signal checks). The
// first failure is raised and nothing is connected after it: an attribute's
// own lookup or conversion error unchanged, TypeError "env contract
// {field} is not a Tavrel space spec", the timeout rule's ValueError,
// TimeoutError "remote model connect timed out after {secs}s", or the
// connect's error through error_to_py. Called and returning with the lock.
PyResult<std::unique_ptr<ModelClientState>> connect_model_client(const ModelClientArgs& args);

}  // namespace tavrel::python
