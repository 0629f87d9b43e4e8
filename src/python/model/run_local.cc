/*
 * Serves two Python methods through one path: an entry point binds its arguments, a reader turns
 * them into a RunLocalArgs, and run_local_body takes that through endpoint, runtime, engine,
 * options and the blocking run to a result dict. The methods differ only in signature and reader;
 * the presence of max_episodes is what later tells them apart. Failure travels as a raised Python
 * exception plus py_error() or a null return, so each step must stop at the first failure and
 * leave that exception in place.
 */
#include "python/model/run_local.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel_signal.h"
#include "base/log.h"
#include "python/client/blocking_call.h"
#include "python/client/shared_runtimes.h"
#include "python/core/arg_convert.h"
#include "python/core/error_to_py.h"
#include "python/core/gil.h"
#include "python/core/py_entry.h"
#include "python/core/seed_convert.h"
#include "python/core/unsigned_convert.h"
#include "python/model/kept_exception.h"
#include "python/model/local_run_wait.h"
#include "python/model/model_engine_from_pymodel.h"
#include "python/model/py_model_object.h"
#include "python/model/run_result.h"
#include "wire/endpoint_from_address.h"

namespace tavrel::python {
namespace {

using RunOutput = runtime::RouteRunOutput;

// What a call asked for, once its arguments are converted.
struct RunLocalArgs {
  std::string env_address;
  std::optional<std::uint64_t> max_episodes;  // set by run_local_for_episodes only
  // Stands when the caller omits the argument.
  std::uint32_t execution_horizon = 1;
  // Empty when the argument is absent or None, so later code can't tell either from an empty list.
  std::vector<std::uint64_t> seeds;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  bool close_env = false;
};

// The order here fixes the indexes used by run_local_args. The 1 in the signature matches that
// reader, which uses args[0] without a null test but checks args[1].
constexpr std::array<std::string_view, 2> kRunLocalParams{"env_address", "execution_horizon"};
constexpr Signature kRunLocalSignature{"PyModel.run_local", kRunLocalParams, 1, {}};
// Same contract with for_episodes_args: args[0] and args[1] are used unchecked, args[2] onwards
// may be null. Reordering the names means renumbering that reader.
constexpr std::array<std::string_view, 7> kForEpisodesParams{
    "env_address", "max_episodes", "execution_horizon", "seeds", "max_episode_steps", "max_episode_seconds",
    "close_env"};
constexpr Signature kForEpisodesSignature{"PyModel.run_local_for_episodes", kForEpisodesParams, 2, {}};

// An optional argument: absent or None leaves `target` as it is.
template <class T, class Converter>
PyResult<void> read_unless_none(PyObject* given, std::string_view name, Converter converter, T& target) {
  if (given == nullptr || given == Py_None) return {};
  auto value = convert_param(given, name, converter);
  if (!value) return py_error();
  // Reached only after a successful conversion, so a failed one leaves the default in place.
  target = std::move(*value);
  return {};
}

PyResult<RunLocalArgs> run_local_args(const BoundArgs& args) {
  RunLocalArgs read;
  auto address = convert_param(args[0], "env_address", convert_str);
  if (!address) return py_error();
  read.env_address = std::move(*address);
  // Only absence keeps the default. An explicit None is passed to convert_uint32, unlike the
  // arguments that go through read_unless_none.
  if (PyObject* given = args[1]) {
    auto horizon = convert_param(given, "execution_horizon", convert_uint32);
    if (!horizon) return py_error();
    read.execution_horizon = *horizon;
  }
  return read;
}

PyResult<RunLocalArgs> for_episodes_args(const BoundArgs& args) {
  RunLocalArgs read;
  auto address = convert_param(args[0], "env_address", convert_str);
  if (!address) return py_error();
  read.env_address = std::move(*address);
  auto episodes = convert_param(args[1], "max_episodes", convert_uint64);
  if (!episodes) return py_error();
  // Setting this also selects the span name in run_local_span. A value of 0 is stored as given.
  read.max_episodes = *episodes;
  if (PyObject* given = args[2]) {
    auto horizon = convert_param(given, "execution_horizon", convert_uint32);
    if (!horizon) return py_error();
    read.execution_horizon = *horizon;
  }
  if (!read_unless_none(args[3], "seeds", convert_seed_list, read.seeds)) return py_error();
  if (!read_unless_none(args[4], "max_episode_steps", convert_int64, read.max_episode_steps)) return py_error();
  if (!read_unless_none(args[5], "max_episode_seconds", convert_float, read.max_episode_seconds)) return py_error();
  // Tested for null only, as the horizon is, so None goes to the bool converter and does not mean
  // False.
  if (PyObject* given = args[6]) {
    auto close_env = convert_param(given, "close_env", convert_bool);
    if (!close_env) return py_error();
    read.close_env = *close_env;
  }
  return read;
}

runtime::LocalRunOptions local_run_options(const RunLocalArgs& args, wire::Endpoint endpoint) {
  runtime::LocalRunOptions options;
  options.max_episodes = args.max_episodes;
  options.max_episode_steps = args.max_episode_steps;
  options.max_episode_seconds = args.max_episode_seconds;
  // Copies the seeds, since args is const here; the endpoint is the one input moved in.
  run_options_set_list(options, args.seeds);
  options.env_address = std::move(endpoint);
  run_options_set_count(options, args.execution_horizon);
  options.close_env = args.close_env;
  return options;
}

// The run on the shared model runtime, driven by this thread without the
// lock, signals checked between its slices. Called and returning with the
// lock.
// A run error that reports an exception of the model's callables is
// raised from that exception, kept by the engine's worker in `kept`.
PyResult<RunOutput> run_local_blocking(base::Runtime& runtime, std::shared_ptr<model::ModelEngine> engine,
                                       runtime::LocalRunOptions options, KeptException& kept) {
  // The run and the waiter get the same token, which is how an interrupt noticed while waiting
  // reaches the run.
  const base::CancelSignal token;
  WaitOutcome<RunOutput> outcome =
      wait_for_local_run(runtime, runtime::run_local_model(std::move(engine), std::move(options), token), token);
  if (auto* completed = std::get_if<WaitCompleted<RunOutput>>(&outcome)) {
    if (completed->result) return std::move(*completed->result);
    // Raise first, then chain: chain_cause_if_reported receives only the kept exception, so the
    // run error it is to be attached to must already be the current one. The lock is held again by
    // now, as reading `kept` requires.
    raise_exception_value(error_to_py(std::move(completed->result.error())));
    chain_cause_if_reported(kept.take());
    return py_error();
  }
  // No deadline, so the only other end is a signal handler's exception.
  return std::get<WaitInterrupted>(outcome).exception.restore();
}

base::log::Span run_local_span(const RunLocalArgs& args) {
  if (args.max_episodes) {
    return TAVREL_SPAN(base::log::Level::Info, kRunLocalLogTarget, "tavrel.model.run_local_for_episodes",
                       TAVREL_FIELD("env_address", args.env_address),
                       TAVREL_FIELD("max_episodes", *args.max_episodes));
  }
  return TAVREL_SPAN(base::log::Level::Info, kRunLocalLogTarget, "tavrel.model.run_local",
                     TAVREL_FIELD("env_address", args.env_address));
}

PyObject* run_local_body(PyModelState& model, const RunLocalArgs& args) {
  // Declared before the timer, so it is destroyed after it, and a timer dropped by an early return
  // still records inside the span.
  const base::log::ScopedSpan span(run_local_span(args));
  PhaseTimer total = PhaseTimer::start(model.profiler, kRunLocalPhase);
  auto endpoint = wire::endpoint_from_address(args.env_address);
  if (!endpoint) {
    raise_exception_value(error_to_py(std::move(endpoint.error())));
    return nullptr;
  }
  auto runtime = shared_model_runtime();
  if (!runtime) {
    // The error is already a Python exception value, so it skips the error_to_py step that the
    // endpoint error needs.
    raise_exception_value(runtime.error());
    return nullptr;
  }
  // One holder per call, so overlapping runs of the same model can't pick up each other's
  // exceptions. Shared ownership keeps it readable by this frame after the engine has been moved
  // into the run.
  auto kept = std::make_shared<KeptException>();
  auto engine = model_engine_from_pymodel(model, **runtime, kept);
  auto output =
      run_local_blocking(**runtime, std::move(engine), local_run_options(args, std::move(*endpoint)), *kept);
  if (!output) return nullptr;
  // Success only. Finishing comes before the report so that this run's total is recorded by then,
  // and before build_run_result, whose time is therefore not counted.
  phase_timer_finish(std::move(total), 0);
  profiler_report(*model.profiler);
  auto result = build_run_result(*output);
  // Hands the reference to the caller; null means building the dict failed with its exception set.
  return result ? result->release() : nullptr;
}

}  // namespace

void run_options_set_count(runtime::LocalRunOptions& options, std::uint32_t horizon) {
  // Horizon 0 gives max(0, 1) = 1, while 8 stays 8.
  options.execution_horizon = std::max<std::uint32_t>(horizon, 1);
}

void run_options_set_list(runtime::LocalRunOptions& options, std::span<const std::uint64_t> seeds) {
  // Copies, so the span need only be valid during the call.
  options.episode_seeds.assign(seeds.begin(), seeds.end());
}

PyObject* py_model_run_local(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyModelState* model = py_model_state_or_null(self);
  return vectorcall_entry(kRunLocalSignature, &model->access, AccessMode::Shared, args, nargs, kwnames,
                          [model](const BoundArgs& bound) -> PyObject* {
                            // A failed conversion returns before run_local_body, so it opens no
                            // span and starts no timer.
                            auto read = run_local_args(bound);
                            if (!read) return nullptr;
                            return run_local_body(*model, *read);
                          });
}

PyObject* py_model_run_local_for_episodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  PyModelState* model = py_model_state_or_null(self);
  return vectorcall_entry(kForEpisodesSignature, &model->access, AccessMode::Shared, args, nargs, kwnames,
                          [model](const BoundArgs& bound) -> PyObject* {
                            // Only the reader differs from run_local; the body recognises this
                            // method by the max_episodes it sets.
                            auto read = for_episodes_args(bound);
                            if (!read) return nullptr;
                            return run_local_body(*model, *read);
                          });
}

}  // namespace tavrel::python
