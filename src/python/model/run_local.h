// PyModel.run_local and PyModel.run_local_for_episodes: a fresh engine over
// the model, run in this process against an environment server by the
// runtime's local model run, which the calling Python thread drives itself
// without the interpreter lock, checking Python signals every 100 ms
// (local_run_wait.h).
//
// A call, in order: the arguments in signature order (the first failure
// raised with its parameter note); the INFO span tavrel.model.run_local or
// tavrel.model.run_local_for_episodes (target _tavrel::model), entered for
// the whole call; the phase timer "model.run_local.total" on the model's
// profiler; the address through endpoint_from_address (a bad one raised
// before any engine exists); the shared model runtime; the engine; the
// options; the run. Only shared access to the model is held, so runs of one
// model from several threads overlap.
//
// A raised signal (KeyboardInterrupt for Ctrl+C), whether seen between
// slices or raised inside one of the model's Python calls, triggers the
// run's token and the thread runs on, with no further checks, until the run
// has stopped its route and closed the engine; the run's outcome is dropped
// and the signal's exception raised. A run error goes through error_to_py. After a
// successful run the timer is finished and the profiler asked for its
// summary (once per model, when profiling is on); on every failure the
// unfinished timer records its time as it is dropped. A run error that
// reports an exception of one of the model's callables (run in this very
// process) is raised from it: the exception is the RuntimeError's
// __cause__, with its traceback.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "python/core/python_api.h"
#include "runtime/local_run.h"

namespace tavrel::python {

inline constexpr std::string_view kRunLocalLogTarget = "_tavrel::model";
inline constexpr std::string_view kRunLocalPhase = "model.run_local.total";

inline constexpr const char* kRunLocalDoc = "run_local($self, env_address, execution_horizon=1)\n--\n\n";
inline constexpr const char* kRunLocalForEpisodesDoc =
    "run_local_for_episodes($self, env_address, max_episodes, execution_horizon=1, seeds=None, "
    "max_episode_steps=None, max_episode_seconds=None, close_env=False)\n--\n\n";

// The execution horizon, 0 read as 1.
void run_options_set_count(runtime::LocalRunOptions& options, std::uint32_t horizon);
// Replaces the seed list (seeds as convert_seed_list reads them).
void run_options_set_list(runtime::LocalRunOptions& options, std::span<const std::uint64_t> seeds);

// The two methods (METH_FASTCALL | METH_KEYWORDS) of a PyModel.
PyObject* py_model_run_local(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* py_model_run_local_for_episodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

}  // namespace tavrel::python
