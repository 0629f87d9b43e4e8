// A small blocking environment client over env::RemoteEnv, so the server
// tests can drive a served Python environment end to end:
//   client = env_client(address)          connects (10 s at most)
//   env_client_call(client, op, actions=None, timeout=10.0)
// op: "reset", "step" (actions: value descriptions, one per lane),
// "render", "close", "shutdown" or "drop" (closes the channel without a
// close request). Every call waits with the interpreter lock released and
// gives a dict: {"error": text, "kind": exception class name} on failure;
// else "obs" (descriptions), "rewards", "terminated", "truncated" (step),
// "frame" (bytes or None, render), "episodes" (count, close), "accepted"
// (shutdown).
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "base/saturating_time.h"
#include "base/timed.h"
#include "env/remote/remote_env.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/testing/hooks_module.h"
#include "python/testing/spec_description.h"
#include "wire/endpoint.h"

namespace tavrel::python::testing {
namespace {

// A capsule stores this pointer without copying the text, so the name must outlive each capsule.
// PyCapsule_GetPointer compares names, which keeps a capsule of another kind from being read as a
// client.
constexpr const char* kEnvClientCapsuleName = "tavrel._testing.env_client";

// What a capsule owns. `env` is empty until the connection succeeds and again after a "drop",
// while the runtime stays until the capsule is destroyed.
struct EnvHookClient {
  std::unique_ptr<base::Runtime> runtime;
  std::optional<env::RemoteEnv> env;
};

// The caller must hold the interpreter lock, which is released for the teardown. The channel goes
// first, while its runtime still runs, and then the runtime is stopped. This may run once per
// client, since it leaves the runtime pointer null and the shutdown call would dereference it.
void drop_env_hook_client(EnvHookClient& client) {
  GilRelease released;
  client.env.reset();
  client.runtime->shutdown();
  // The client's calls were cancelled, but a callback call's last
  // completion may still come from a gRPC thread and resume its coroutine
  // on this runtime's io_context: the runtime is stopped and kept, as the
  // module's own runtimes are, rather than freed under that thread.
  (void)client.runtime.release();
}

// Runs when the last reference to the capsule goes. After an earlier "drop" the env is already
// empty, and resetting it again does nothing, so both cases take the same path.
void env_client_capsule_destructor(PyObject* capsule) {
  auto* client = static_cast<EnvHookClient*>(PyCapsule_GetPointer(capsule, kEnvClientCapsuleName));
  if (client == nullptr) return;
  drop_env_hook_client(*client);
  delete client;
}

// The switch has no default, so a compiler can warn when a new kind is missing. The return after
// it covers a value that matches no enumerator.
const char* env_client_kind_name(PyExceptionKind kind) {
  switch (kind) {
    case PyExceptionKind::ValueError: return "ValueError";
    case PyExceptionKind::ConnectionError: return "ConnectionError";
    case PyExceptionKind::TimeoutError: return "TimeoutError";
    case PyExceptionKind::RuntimeError: return "RuntimeError";
    case PyExceptionKind::EnvironmentException: return "EnvironmentException";
  }
  return "RuntimeError";
}

// Returns the error as an ordinary result, not as a raised exception, so a test can compare its
// text and kind. The s# format takes an explicit length, which must be a Py_ssize_t because a
// variadic call does not convert its arguments.
PyObject* env_client_error_dict(const wire::ServiceError& error) {
  const PyExceptionValue value = error_to_py(error);
  return Py_BuildValue("{s:s#,s:s}", "error", value.text.data(), static_cast<Py_ssize_t>(value.text.size()), "kind",
                       env_client_kind_name(value.kind));
}

// Runs `operation` on the client's runtime, bounded by `timeout`, without
// the interpreter lock.
template <class T>
std::expected<T, wire::ServiceError> run_env_client_bounded(EnvHookClient& client, std::chrono::nanoseconds timeout,
                                                 asio::awaitable<std::expected<T, wire::ServiceError>> operation) {
  // The layers are, from outside in: whether the runtime ran the operation at all, whether it
  // finished in time, and whether the service call itself succeeded. Both locals live outside the
  // block below so they can be read after the lock is back.
  std::optional<std::expected<std::expected<T, wire::ServiceError>, base::TimedOut>> outcome;
  std::optional<base::RuntimeError> failed;
  {
    GilRelease released;
    // The deadline is computed at this point, so converting the arguments does not use up any of
    // the timeout.
    auto done = client.runtime->block_on(base::with_timeout(std::move(operation), base::deadline_after(timeout)));
    if (done) {
      outcome.emplace(std::move(*done));
    } else {
      failed = done.error();
    }
  }
  // This test must come first: when the runtime failed, `outcome` is still empty and may not be
  // dereferenced.
  if (failed) return std::unexpected(wire::ServiceError::internal(failed->message()));
  if (!*outcome) return std::unexpected(wire::ServiceError::timeout(timeout));
  // The first star opens the optional and the second the timeout layer. What is returned still
  // holds either the value or the service error.
  return std::move(**outcome);
}

constexpr std::array<std::string_view, 1> kEnvClientParams{"address"};
constexpr Signature kEnvClientSignature{"env_client", kEnvClientParams, 1, {}};

PyObject* hook_env_client(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kEnvClientSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto address = convert_str(bound[0]);
                            if (!address) return nullptr;
                            auto runtime = base::Runtime::create(
                                {.name_prefix = "hook-client", .worker_threads = 2, .blocking_threads = 1});
                            if (!runtime) {
                              raise(PyExc_RuntimeError, runtime.error().message());
                              return nullptr;
                            }
                            // The unique_ptr owns the client until a capsule exists to take it
                            // over.
                            auto client = std::make_unique<EnvHookClient>();
                            client->runtime = std::move(*runtime);
                            auto connected = run_env_client_bounded(*client, std::chrono::seconds(10),
                                                         env::RemoteEnv::connect(wire::UrlEndpoint{*address}));
                            if (!connected) {
                              // The runtime has to go through this teardown, since letting the
                              // unique_ptr free it would skip the keep-alive described there. The
                              // error is held by `connected`, so it can still be read afterwards.
                              drop_env_hook_client(*client);
                              return env_client_error_dict(connected.error());
                            }
                            client->env.emplace(std::move(*connected));
                            // The capsule gets a raw pointer. If its creation fails, its
                            // destructor does not run, so the branch below does the teardown and
                            // the unique_ptr frees the struct.
                            PyObject* capsule = PyCapsule_New(client.get(), kEnvClientCapsuleName, env_client_capsule_destructor);
                            if (capsule == nullptr) {
                              drop_env_hook_client(*client);
                              return nullptr;
                            }
                            // From here on the capsule's destructor deletes the client; keeping
                            // the unique_ptr's ownership too would delete it twice.
                            client.release();
                            return capsule;
                          });
}

// Gives a new list with one description per value, in the same order, or null with the error set.
// The append takes its own reference, so each description's PyRef can let go after its round.
PyObject* env_client_observations(const std::vector<spaces::ValueTree>& values) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& value : values) {
    auto described = value_to_description(value);
    if (!described || PyList_Append(list.get(), described->get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* env_client_flags(const std::vector<bool>& flags) {
  PyObject* list = PyList_New(0);
  for (const bool flag : flags) PyList_Append(list, flag ? Py_True : Py_False);
  return list;
}

constexpr std::array<std::string_view, 4> kEnvClientCallParams{"client", "op", "actions", "timeout"};
// The client and the op are required; actions and timeout are bound[2] and bound[3].
constexpr Signature kEnvClientCallSignature{"env_client_call", kEnvClientCallParams, 2, {}};

PyObject* env_client_call_body(const BoundArgs& bound) {
  // On a foreign object or a capsule with another name this returns null and sets the Python
  // exception itself.
  auto* client = static_cast<EnvHookClient*>(PyCapsule_GetPointer(bound[0], kEnvClientCapsuleName));
  if (client == nullptr) return nullptr;
  auto op = convert_str(bound[1]);
  if (!op) return nullptr;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  if (PyObject* given = bound.unless_none(3)) {
    auto seconds = convert_float(given);
    if (!seconds) return nullptr;
    // Seconds become whole nanoseconds: 2.5 gives 2,500,000,000.
    timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(*seconds * 1e9));
  }
  // Handled before the check for a live env, so dropping a client twice is allowed. The runtime
  // keeps running until the capsule is destroyed.
  if (*op == "drop") {
    {
      GilRelease released;
      client->env.reset();
    }
    Py_RETURN_NONE;
  }
  // Using a dropped client is a mistake in the test, so it raises instead of giving an error dict.
  if (!client->env) {
    raise(PyExc_RuntimeError, "the hook client was dropped");
    return nullptr;
  }
  env::RemoteEnv& remote = *client->env;
  if (*op == "reset") {
    auto reset = run_env_client_bounded(*client, timeout, remote.reset(std::nullopt, {}, {}, 0));
    if (!reset) return env_client_error_dict(reset.error());
    PyRef obs = PyRef::steal(env_client_observations(reset->observations));
    if (!obs) return nullptr;
    // The O format adds a reference for the dict, and `obs` then drops its own.
    return Py_BuildValue("{s:O}", "obs", obs.get());
  }
  if (*op == "step") {
    std::vector<spaces::ValueTree> actions;
    if (PyObject* given = bound.unless_none(2)) {
      auto items = sequence_items(given);
      if (!items) return nullptr;
      // sequence_items hands over a reference, and the items read below are borrowed from that
      // sequence, so `owned` has to live through the loop. All descriptions are converted here,
      // before the run releases the lock.
      PyRef owned = PyRef::steal(*items);
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
        auto value = value_from_description(PySequence_Fast_GET_ITEM(owned.get(), i));
        if (!value) return nullptr;
        actions.push_back(std::move(*value));
      }
    }
    auto stepped = run_env_client_bounded(*client, timeout, remote.step(std::move(actions), 0));
    if (!stepped) return env_client_error_dict(stepped.error());
    PyRef obs = PyRef::steal(env_client_observations(stepped->observations));
    if (!obs) return nullptr;
    PyRef rewards = PyRef::steal(PyList_New(0));
    for (const double reward : stepped->rewards) {
      PyRef item = PyRef::steal(PyFloat_FromDouble(reward));
      PyList_Append(rewards.get(), item.get());
    }
    PyRef terminated = PyRef::steal(env_client_flags(stepped->terminated));
    PyRef truncated = PyRef::steal(env_client_flags(stepped->truncated));
    return Py_BuildValue("{s:O,s:O,s:O,s:O}", "obs", obs.get(), "rewards", rewards.get(), "terminated",
                         terminated.get(), "truncated", truncated.get());
  }
  if (*op == "render") {
    auto frame = run_env_client_bounded(*client, timeout, remote.render(std::nullopt, 0));
    if (!frame) return env_client_error_dict(frame.error());
    // A render without a frame is a success: the expected holds an empty optional, which becomes
    // None and not an error.
    if (!*frame) return Py_BuildValue("{s:O}", "frame", Py_None);
    const base::SharedBytes& bytes = **frame;
    // The bytes object holds a copy of the frame, so the result does not depend on the buffer
    // after the call.
    PyRef data = PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return nullptr;
    return Py_BuildValue("{s:O}", "frame", data.get());
  }
  if (*op == "close") {
    auto closed = run_env_client_bounded(*client, timeout, remote.close());
    if (!closed) return env_client_error_dict(closed.error());
    // Just the number of episodes is reported. The n format reads a Py_ssize_t, hence the cast.
    return Py_BuildValue("{s:n}", "episodes", static_cast<Py_ssize_t>(closed->size()));
  }
  if (*op == "shutdown") {
    auto accepted = run_env_client_bounded(*client, timeout, remote.shutdown("hook client"));
    if (!accepted) return env_client_error_dict(accepted.error());
    // A refused shutdown arrives as False; the error dict above is for a call that failed.
    return Py_BuildValue("{s:O}", "accepted", *accepted ? Py_True : Py_False);
  }
  // Reached when no op matched. On a dropped client the earlier check answers first, so a misspelt
  // op gives the RuntimeError there.
  raise(PyExc_ValueError, "unknown op " + *op);
  return nullptr;
}

PyObject* hook_env_client_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kEnvClientCallSignature, nullptr, AccessMode::None, args, nargs, kwnames, env_client_call_body);
}

constexpr int kEnvClientFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kEnvClientHooks[] = {
    {"env_client", as_py_cfunction<hook_env_client>(), kEnvClientFast, "env_client(address)\n--\n\n"},
    {"env_client_call", as_py_cfunction<hook_env_client_call>(), kEnvClientFast,
     "env_client_call(client, op, actions=None, timeout=10.0)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> env_client_hook_definitions() { return kEnvClientHooks; }

}  // namespace tavrel::python::testing
