// The server classes' constructor, methods, properties and type specs.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "env/single_env.h"
#include "python/client/blocking_call.h"
#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/error_to_py.h"
#include "python/core/fork_refusal.h"
#include "python/core/gil.h"
#include "python/core/py_entry.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"
#include "python/server/background_server_thread.h"
#include "python/server/env_server_run.h"
#include "python/server/exit_hook.h"
#include "python/server/py_env_server_object.h"
#include "python/server/seconds_duration.h"
#include "python/server/serve_options_object.h"
#include "python/server/serving_thread.h"
#include "python/spaces/env_contract_object.h"
#include "python/telemetry/phase_profiler.h"
#include "wire/endpoint.h"
#include "wire/service_error.h"

namespace tavrel::python {
namespace {

// Stopping: shutdown() was asked, but the run it ends (or the close of a
// server that never served) has not finished: serve() and start() refuse as
// for a stopped server, while wait() keeps waiting, so that its True means
// the run and the environment's close are over.
enum class ServerPhase { Ready, Starting, Running, RunningInBackground, Stopping, Stopped };

// Everything of one server object; the Python object holds it by pointer.
// `prepared` is only ever replaced with the interpreter lock held, so the
// cycle collector, which runs under that lock, may read it without the
// mutex.
struct ServerCore {
  wire::EnvContract contract;
  std::string address;
  wire::Lifecycle lifecycle;
  // Identifies the runtime whose blocking workers run the environment.
  const base::Runtime* runtime_id = nullptr;

  std::mutex mutex;  // guards the three below
  ServerPhase phase = ServerPhase::Ready;
  std::unique_ptr<PreparedServer> prepared;               // Ready only
  // RunningInBackground, and Stopping after start(): the run not joined yet.
  std::shared_ptr<BackgroundServerThread> background;
};

struct PyEnvServerObject {
  PyObject_HEAD
  ServerCore* core;
};

ServerCore& core_of(PyObject* self) { return *reinterpret_cast<PyEnvServerObject*>(self)->core; }

PyObject* g_env_server_type = nullptr;
PyObject* g_vector_env_server_type = nullptr;

PyObject* raise_server_error(PyObject* type, const std::string& text) {
  raise(type, text);
  return nullptr;
}

// ---- construction

constexpr std::array<std::string_view, 2> kServerPositional{"env", "address"};
constexpr std::array<KeywordParam, 2> kServerKeywords{{{"options", false}, {"native_values", false}}};
constexpr Signature kEnvServerSignature{"PyEnvServer.__new__", kServerPositional, 1, kServerKeywords};
constexpr Signature kVectorEnvServerSignature{"PyVectorEnvServer.__new__", kServerPositional, 1, kServerKeywords};

struct WrappedBackend {
  std::unique_ptr<env::VectorEnv> backend;  // what the service is given
  PyEnvironment* single = nullptr;
  PyVectorEnvironment* vector = nullptr;
  PyEnvBackend* record = nullptr;
};

PyResult<WrappedBackend> wrap_for(bool vectorized, PyObject* env, bool native_values) {
  WrappedBackend wrapped;
  if (vectorized) {
    auto backend = wrap_vector_env(env, native_values);
    if (!backend) return py_error();
    wrapped.vector = backend->get();
    wrapped.record = &(*backend)->record();
    wrapped.backend = std::move(*backend);
  } else {
    auto backend = wrap_single_env(env, native_values);
    if (!backend) return py_error();
    wrapped.single = backend->get();
    wrapped.record = &(*backend)->record();
    wrapped.backend = std::make_unique<env::SingleLaneEnv>(std::move(*backend));
  }
  return wrapped;
}

PyObject* server_new_body(PyTypeObject* type, bool vectorized, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  std::optional<std::string> address_text;
  if (PyObject* given = args.unless_none(1)) {
    auto text = convert_param(given, "address", convert_str);
    if (!text) return nullptr;
    address_text = std::move(*text);
  }
  auto options = convert_param(args[2], "options", extract_serve_options);
  if (!options) return nullptr;
  bool native_values = false;
  if (PyObject* given = args[3]) {
    auto flag = convert_param(given, "native_values", convert_bool);
    if (!flag) return nullptr;
    native_values = *flag;
  }

  log_profiling_enabled("env_server");
  auto wrapped = wrap_for(vectorized, args[0], native_values);
  if (!wrapped) return nullptr;
  wire::EnvContract contract = wrapped->record->contract;

  auto runtime = base::Runtime::create({.name_prefix = "tavrel-env-srv"});
  if (!runtime) {
    return raise_server_error(PyExc_RuntimeError,
                      fmt::format("failed to create the asynchronous runtime: {}", runtime.error().message()));
  }
  wire::BindAddress bind{"127.0.0.1", 0};
  if (address_text) {
    auto parsed = wire::parse_bind_address(*address_text);
    if (!parsed) {
      raise_exception_value(error_to_py(wire::ServiceError::address(parsed.error().message())));
      return nullptr;
    }
    bind = std::move(*parsed);
  }
  if (wrapped->single != nullptr) wrapped->single->bind_runtime(**runtime);
  if (wrapped->vector != nullptr) wrapped->vector->bind_runtime(**runtime);

  env::EnvServerSpec spec;
  spec.backend = std::move(wrapped->backend);
  spec.contract = contract;
  spec.address = bind.host_port();
  spec.options = *options;
  spec.variant = vectorized ? env::EnvVariant::Vectorized : env::EnvVariant::Single;
  spec.accept_on_serve = true;
  auto server = env::EnvServer::bind((*runtime)->executor(), std::move(spec));
  if (!server) {
    return raise_server_error(PyExc_ConnectionError, fmt::format("failed to bind tcp listener: {}", server.error().detail));
  }
  if (server->local_address().empty()) {
    return raise_server_error(PyExc_RuntimeError,
                      "failed to read bound tcp address: the system did not report the socket's address");
  }

  auto core = std::make_unique<ServerCore>();
  core->contract = std::move(contract);
  core->address = "tcp://" + server->local_address();
  core->lifecycle = server->lifecycle();
  core->runtime_id = runtime->get();
  core->prepared = std::make_unique<PreparedServer>();
  core->prepared->close_hook = server->close_hook();
  core->prepared->server.emplace(std::move(*server));
  core->prepared->single = wrapped->single;
  core->prepared->vector = wrapped->vector;
  core->prepared->options = *options;
  core->prepared->runtime = std::move(*runtime);

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    GilRelease released;
    core.reset();
    return nullptr;
  }
  reinterpret_cast<PyEnvServerObject*>(self)->core = core.release();
  return self;
}

PyObject* env_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kEnvServerSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return server_new_body(type, false, bound); });
}

PyObject* vector_env_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kVectorEnvServerSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return server_new_body(type, true, bound); });
}

// ---- destruction and the cycle collector

// What destruction does, also when the collector frees the object: asks the
// run to end ("drop"), closes a server that never served, and lets a
// background run finish on its own (its thread stays registered). Idempotent.
// A forked child does none of it: the runtime, the listener and the run are
// the parent's.
void release_on_drop(ServerCore& core) {
  if (in_forked_child()) return;
  core.lifecycle.request_shutdown("drop");
  std::unique_ptr<PreparedServer> prepared;
  {
    std::lock_guard lock(core.mutex);
    prepared = std::move(core.prepared);
    core.background.reset();
    core.phase = ServerPhase::Stopped;
  }
  if (!prepared) return;
  GilRelease released;
  close_prepared_server(std::move(prepared));
}

// The Python environment the object itself holds: the wrapped environment
// while the object keeps its prepared server. A run holds the environment
// through the thread that serves it, as a running thread holds its target;
// the server is collected once that run has ended.
PyObject* held_environment(const ServerCore& core) {
  if (!core.prepared) return nullptr;
  if (core.prepared->single != nullptr) return core.prepared->single->record().env.get();
  if (core.prepared->vector != nullptr) return core.prepared->vector->record().env.get();
  return nullptr;
}

int server_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const ServerCore* core = reinterpret_cast<PyEnvServerObject*>(self)->core) {
    PyObject* env = held_environment(*core);
    Py_VISIT(env);
  }
  return 0;
}

// A server in a garbage cycle with its environment (an environment that
// holds its own server) is finalized before anything of the cycle is
// cleared, so the environment's close still sees the environment whole;
// the port is free once this returns, as after shutdown().
void server_finalize(PyObject* self) {
  ServerCore* core = reinterpret_cast<PyEnvServerObject*>(self)->core;
  if (core == nullptr) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  release_on_drop(*core);
  PyErr_Restore(type, value, traceback);
}

int server_clear(PyObject* self) {
  if (ServerCore* core = reinterpret_cast<PyEnvServerObject*>(self)->core) release_on_drop(*core);
  return 0;
}

void server_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  ServerCore* core = std::exchange(reinterpret_cast<PyEnvServerObject*>(self)->core, nullptr);
  if (core != nullptr && !in_forked_child()) {
    release_on_drop(*core);
    GilRelease released;
    delete core;
  }
  free_heap_instance(self);
}

// ---- the state guard

std::unique_ptr<PreparedServer> take_ready_server(ServerCore& core, std::string_view op, ServerPhase next) {
  std::lock_guard lock(core.mutex);
  switch (core.phase) {
    case ServerPhase::Ready:
      core.phase = next;
      return std::move(core.prepared);
    case ServerPhase::Starting:
      raise(PyExc_RuntimeError, fmt::format("{}() called while server is starting in the background", op));
      break;
    case ServerPhase::Running:
      raise(PyExc_RuntimeError, fmt::format("{}() called while server is already running", op));
      break;
    case ServerPhase::RunningInBackground:
      raise(PyExc_RuntimeError, fmt::format("{}() called while server is already running in the background", op));
      break;
    case ServerPhase::Stopping:
    case ServerPhase::Stopped:
      raise(PyExc_RuntimeError, fmt::format("{}() called after the server has been stopped", op));
      break;
  }
  return nullptr;
}

// Joins `run` and, unless another caller already did, marks the server
// Stopped and gives the join's error: the first joiner to come back reports
// it, the others see none. Call without the interpreter lock.
std::optional<std::string> settle_background(ServerCore& core, const std::shared_ptr<BackgroundServerThread>& run) {
  std::optional<std::string> error = run->join();
  std::lock_guard lock(core.mutex);
  if (core.background != run) return std::nullopt;
  core.background.reset();
  core.phase = ServerPhase::Stopped;
  return error;
}

// settle_background with the interpreter lock released; raises its error.
PyObject* join_background(ServerCore& core, const std::shared_ptr<BackgroundServerThread>& run) {
  std::optional<std::string> error;
  {
    GilRelease released;
    error = settle_background(core, run);
  }
  if (error) return raise_server_error(PyExc_RuntimeError, *error);
  Py_RETURN_NONE;
}

// wait_ticking's view of a background run: ended once the thread's body
// has; abandoning it leaves the run going (wait() or exit joins it).
class BackgroundRunEnd {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BackgroundRunEnd(std::shared_ptr<BackgroundServerThread> run) : run_(std::move(run)) {}

  bool wait_until(Clock::time_point until) {
    constexpr auto kPoll = std::chrono::milliseconds(10);
    while (!run_->finished()) {
      const Clock::time_point now = Clock::now();
      if (now >= until) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, until - now));
    }
    return true;
  }
  void wait() { wait_until(Clock::time_point::max()); }
  ServiceResult<void> take() { return {}; }
  void abandon() {}

 private:
  std::shared_ptr<BackgroundServerThread> run_;
};

// join_background for shutdown(): Ctrl+C ends the wait within a tick (an
// environment's close may take long) and leaves the run to end on its own,
// the server Stopping until wait() or the interpreter's exit joins it.
PyObject* join_background_interruptibly(ServerCore& core, const std::shared_ptr<BackgroundServerThread>& run) {
  std::optional<WaitOutcome<void>> outcome;
  {
    GilRelease released;
    BackgroundRunEnd end(run);
    outcome = blocking_detail::wait_ticking<void>(end, ClientTimeout{}, [](BackgroundRunEnd&) {});
  }
  if (auto* interrupted = std::get_if<WaitInterrupted>(&*outcome)) {
    (void)interrupted->exception.restore();
    return nullptr;
  }
  return join_background(core, run);
}

// ---- methods

PyObject* server_address(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    auto text = str_from_utf8(core_of(self).address);
    return text ? text->release() : nullptr;
  });
}

PyObject* server_contract(PyObject* self, void*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    auto contract = env_contract_from_proto(core_of(self).contract);
    return contract ? contract->release() : nullptr;
  });
}

PyObject* server_serve(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    if (!refuse_in_forked_child()) return nullptr;
    ServerCore& core = core_of(self);
    auto prepared = take_ready_server(core, "serve", ServerPhase::Running);
    if (!prepared) return nullptr;
    std::expected<std::optional<std::string>, base::RuntimeError> outcome;
    {
      GilRelease released;
      CtrlCHandler ctrl_c;
      outcome = run_prepared_server(std::move(prepared), core.address, ctrl_c.watch_fd());
    }
    {
      std::lock_guard lock(core.mutex);
      core.phase = ServerPhase::Stopped;
    }
    if (!outcome) return raise_server_error(PyExc_RuntimeError, outcome.error().message());
    if (*outcome) return raise_server_error(PyExc_RuntimeError, **outcome);
    Py_RETURN_NONE;
  });
}

PyObject* server_start(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    if (!refuse_in_forked_child()) return nullptr;
    ServerCore& core = core_of(self);
    if (!register_exit_hook()) return nullptr;
    auto prepared = take_ready_server(core, "start", ServerPhase::Starting);
    if (!prepared) return nullptr;
    auto started = BackgroundServerThread::start(std::move(prepared), core.address, core.lifecycle);
    if (!started) {
      {
        std::lock_guard lock(core.mutex);
        core.phase = ServerPhase::Stopped;
      }
      return raise_server_error(PyExc_RuntimeError, fmt::format("failed to spawn server thread: {}", started.error()));
    }
    {
      std::lock_guard lock(core.mutex);
      core.background = *started;
      if (core.phase == ServerPhase::Starting) {
        core.phase = ServerPhase::RunningInBackground;
        Py_RETURN_NONE;
      }
    }
    // A shutdown() came in between: it could not join, so join here.
    return join_background(core, *started);
  });
}

constexpr std::array<std::string_view, 1> kWaitParams{"timeout"};
constexpr Signature kWaitSignature{"PyEnvServer.wait", kWaitParams, 0, {}};
constexpr Signature kVectorWaitSignature{"PyVectorEnvServer.wait", kWaitParams, 0, {}};
constexpr auto kWaitPoll = std::chrono::milliseconds(10);
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);

PyObject* wait_body(ServerCore& core, const BoundArgs& args) {
  if (!refuse_in_forked_child()) return nullptr;
  std::optional<std::chrono::nanoseconds> timeout;
  if (PyObject* given = args.unless_none(0)) {
    auto seconds = convert_param(given, "timeout", convert_float);
    if (!seconds) return nullptr;
    auto duration = seconds_duration_from(*seconds);
    if (!duration) return raise_server_error(PyExc_ValueError, "timeout must be a non-negative finite float or None");
    timeout = duration->as_nanoseconds();
  }
  using Clock = std::chrono::steady_clock;
  PyThreadState* thread_state = PyEval_SaveThread();
  const Clock::time_point started = Clock::now();
  Clock::time_point signals_checked = started;
  std::shared_ptr<BackgroundServerThread> finished_run;
  const char* refusal = nullptr;
  bool stopped = false;
  while (true) {
    {
      std::lock_guard lock(core.mutex);
      switch (core.phase) {
        case ServerPhase::Ready:
          refusal = "wait() called before start()";
          break;
        case ServerPhase::Running:
          refusal = "wait() called while serve() is already running in the foreground";
          break;
        case ServerPhase::Stopped:
          stopped = true;
          break;
        case ServerPhase::RunningInBackground:
        case ServerPhase::Stopping:
          // A Stopping server without a thread is being closed or ends its
          // foreground run: its closer marks it Stopped.
          if (core.background && core.background->finished()) finished_run = core.background;
          break;
        case ServerPhase::Starting:
          break;
      }
    }
    if (refusal != nullptr || stopped || finished_run) break;
    const Clock::time_point now = Clock::now();
    if (now - signals_checked >= kSignalCheckInterval) {
      restore_thread(thread_state);
      if (PyErr_CheckSignals() != 0) return nullptr;
      thread_state = PyEval_SaveThread();
      signals_checked = Clock::now();
    }
    Clock::duration pause = kWaitPoll;
    if (timeout) {
      const auto elapsed = Clock::now() - started;
      if (elapsed >= *timeout) {
        restore_thread(thread_state);
        Py_RETURN_FALSE;
      }
      pause = std::min<Clock::duration>(pause, *timeout - elapsed);
    }
    std::this_thread::sleep_for(pause);
  }
  std::optional<std::string> error;
  if (finished_run) error = settle_background(core, finished_run);
  restore_thread(thread_state);
  if (refusal != nullptr) return raise_server_error(PyExc_RuntimeError, refusal);
  if (error) return raise_server_error(PyExc_RuntimeError, *error);
  Py_RETURN_TRUE;
}

PyObject* server_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kWaitSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) { return wait_body(core_of(self), bound); });
}

PyObject* vector_server_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kVectorWaitSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) { return wait_body(core_of(self), bound); });
}

PyObject* server_shutdown(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    if (!refuse_in_forked_child()) return nullptr;
    ServerCore& core = core_of(self);
    core.lifecycle.request_shutdown("local shutdown");
    std::unique_ptr<PreparedServer> prepared;
    std::shared_ptr<BackgroundServerThread> background;
    {
      std::lock_guard lock(core.mutex);
      switch (core.phase) {
        case ServerPhase::Ready:
          prepared = std::move(core.prepared);
          core.phase = ServerPhase::Stopping;
          break;
        case ServerPhase::Starting:
        case ServerPhase::Running:
        case ServerPhase::RunningInBackground:
          // start() or serve() marks the end of its own run; a background
          // run is joined below or by wait().
          core.phase = ServerPhase::Stopping;
          background = core.background;
          break;
        case ServerPhase::Stopping:
          background = core.background;
          break;
        case ServerPhase::Stopped:
          break;
      }
    }
    if (prepared) {
      std::optional<std::string> error;
      {
        GilRelease released;
        error = close_prepared_server(std::move(prepared));
        std::lock_guard lock(core.mutex);
        core.phase = ServerPhase::Stopped;
      }
      if (error) return raise_server_error(PyExc_RuntimeError, *error);
      Py_RETURN_NONE;
    }
    if (background) {
      // Called from the served environment's own method: the run waits for
      // this very call, so joining here would wait for itself. The request
      // above ends the run; wait() joins it.
      if (on_serving_thread_of(core.runtime_id)) Py_RETURN_NONE;
      return join_background_interruptibly(core, background);
    }
    Py_RETURN_NONE;
  });
}

// ---- type specs

PyGetSetDef kEnvServerGetters[] = {
    {"env_contract", server_contract, nullptr, const_cast<char*>("Get the environment contract served by this endpoint."),
     nullptr},
    {"spec", server_contract, nullptr, const_cast<char*>("Alias for env_contract."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kVectorEnvServerGetters[] = {
    {"env_contract", server_contract, nullptr, nullptr, nullptr},
    {"spec", server_contract, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kEnvServerMethods[] = {
    {"address", server_address, METH_NOARGS, "address($self)\n--\n\nGet the server address."},
    {"serve", server_serve, METH_NOARGS,
     "serve($self)\n--\n\nStart serving (blocking).\nReleases the GIL while running so other Python threads can "
     "execute."},
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\nStart serving on a background thread."},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(server_wait)), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, timeout=None)\n--\n\nWait for a background server to stop."},
    {"shutdown", server_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nShutdown the server."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kVectorEnvServerMethods[] = {
    {"address", server_address, METH_NOARGS, "address($self)\n--\n\n"},
    {"serve", server_serve, METH_NOARGS, "serve($self)\n--\n\n"},
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vector_server_wait)),
     METH_FASTCALL | METH_KEYWORDS, "wait($self, timeout=None)\n--\n\n"},
    {"shutdown", server_shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kEnvServerSlots[] = {
    {Py_tp_doc, const_cast<char*>("PyEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n"
                                  "Python wrapper for the Tavrel EnvService server.")},
    {Py_tp_new, reinterpret_cast<void*>(env_server_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(server_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(server_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(server_finalize)},
    {Py_tp_methods, kEnvServerMethods},
    {Py_tp_getset, kEnvServerGetters},
    {0, nullptr},
};

PyType_Slot kVectorEnvServerSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("PyVectorEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(vector_env_server_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(server_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(server_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(server_finalize)},
    {Py_tp_methods, kVectorEnvServerMethods},
    {Py_tp_getset, kVectorEnvServerGetters},
    {0, nullptr},
};

PyType_Spec kEnvServerSpec{
    "tavrel._tavrel.PyEnvServer", sizeof(PyEnvServerObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    kEnvServerSlots,
};

PyType_Spec kVectorEnvServerSpec{
    "tavrel._tavrel.PyVectorEnvServer", sizeof(PyEnvServerObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, kVectorEnvServerSlots,
};

}  // namespace

PyResult<PyTypeObject*> py_env_server_type() {
  return type_from_spec_once(g_env_server_type, kEnvServerSpec, "PyEnvServer");
}

PyResult<PyTypeObject*> py_vector_env_server_type() {
  return type_from_spec_once(g_vector_env_server_type, kVectorEnvServerSpec, "PyVectorEnvServer");
}

}  // namespace tavrel::python
