// Hooks over the model worker and the engine built from a PyModel: each
// runs one operation on a new native thread while the calling thread waits
// without the interpreter lock, as the engine's blocking workers run them.
// A failure is raised as RuntimeError with the operation's text.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "model/engine/model_engine.h"
#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/model/model_engine_from_pymodel.h"
#include "python/model/py_model_object.h"
#include "python/model/py_model_worker.h"
#include "python/spaces/space_spec_object.h"
#include "python/testing/hooks_module.h"
#include "python/values/adapter_values.h"
#include "python/values/batch_codec.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"
#include "wire/leaf_codec.h"

namespace tavrel::python::testing {
namespace model_hooks_detail {

// Bridges the two error styles: a held reference passes to the interpreter, and a failed result
// becomes null with the Python exception already set.
PyObject* model_hook_release(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// Runs `work` on a new thread and returns its result. The caller must hold the interpreter lock,
// and `work` starts without it, so it may not touch Python objects unless it takes the lock
// itself. It may capture the caller's locals by reference, because the join comes before the
// return. It must return a value and must not throw, since an exception leaving a thread's
// function ends the process.
template <class Work>
auto run_on_model_thread(Work&& work) {
  // The optional lets the result type do without a default constructor. The thread fills it, and
  // the join makes that write visible here.
  std::optional<std::invoke_result_t<Work&>> outcome;
  {
    // Without this release, a worker that needs the lock for the model's Python code would wait
    // for this thread while this thread waits in the join.
    GilRelease unlocked;
    std::thread worker([&] { outcome.emplace(work()); });
    worker.join();
  }
  return std::move(*outcome);
}

// Gives the native state inside a PyModel, or a TypeError for another object. The result is a
// plain pointer that takes no reference, so the caller's object has to stay alive while it is
// used.
PyResult<const PyModelState*> model_of(PyObject* object) {
  // The type is built on first need, so an instance check works before
  // the module registered the class.
  if (!py_model_type()) return py_error();
  const PyModelState* state = py_model_state_or_null(object);
  if (state == nullptr) return raise(PyExc_TypeError, "model must be a PyModel");
  return state;
}

// The worker of one hook call: built here, used and dropped on the native
// thread, so its references go through the deferred release.
PyResult<std::shared_ptr<PyModelWorker>> worker_of(PyObject* object) {
  auto state = model_of(object);
  if (!state) return py_error();
  return py_model_worker_new(**state);
}

// Reads an optional (episode_id, seed) pair. Null and None both give an empty optional, which is a
// success and distinct from the error result. ("ep-1", 7) gives the id with seed 7, and ("ep-1",
// None) gives the id without a seed.
PyResult<std::optional<wire::model_pb::EpisodeInfo>> episode_of(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<wire::model_pb::EpisodeInfo>();
  auto pair = expect_tuple(object);
  if (!pair) return py_error();
  // The size must be checked before the items are read, because PyTuple_GET_ITEM does no bounds
  // check.
  if (PyTuple_GET_SIZE(object) != 2) return raise(PyExc_ValueError, "episode is (episode_id, seed)");
  auto id = convert_str(PyTuple_GET_ITEM(object, 0));
  if (!id) return py_error();
  wire::model_pb::EpisodeInfo episode{std::move(*id), std::nullopt};
  PyObject* seed = PyTuple_GET_ITEM(object, 1);
  if (seed != Py_None) {
    auto value = convert_int64(seed);
    if (!value) return py_error();
    episode.seed = *value;
  }
  return std::optional<wire::model_pb::EpisodeInfo>(std::move(episode));
}

// There are three outcomes: a horizon, no horizon, and a failed conversion. The last two both
// return nullopt, so `failed` tells them apart, and a caller must test it before it reads nullopt
// as "not given". When it is true the Python exception is set.
std::optional<std::uint32_t> horizon_or_none(PyObject* object, bool& failed) {
  failed = false;
  if (object == nullptr || object == Py_None) return std::nullopt;
  auto value = convert_param(object, "horizon", convert_int64);
  if (!value) {
    failed = true;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Used for the engine's errors, which keep their full message. The worker hooks use failure_text
// instead.
PyResult<PyRef> raise_text(const wire::ServiceError& error) { return raise(PyExc_RuntimeError, error.message()); }

// The worker's failures are Internal; the hooks raise their bare text, and
// mark any other case so a test sees it.
std::string failure_text(const wire::ServiceError& error) {
  // An internal failure with the text "boom" is raised as exactly "boom"; any other case keeps its
  // message behind the prefix below.
  if (const auto* internal = error.as<wire::ServiceError::Internal>()) return internal->text;
  return "not an internal failure: " + error.message();
}

// A lane's output is a variant. These hooks expect the single value, so the other alternative is
// reported as an error and not converted.
PyResult<PyRef> lane_output_to_py(const model::LaneOutput& output) {
  if (const auto* value = std::get_if<adapters::Value>(&output)) return adapter_value_to_py(*value);
  return raise(PyExc_TypeError, "the worker answered with a list of steps");
}

// model_worker_predict(model, observation, episode=None, *, horizon=None):
// predict, or predict_chunk when a horizon is given (None when the model
// has no chunk callable).
constexpr std::array<std::string_view, 3> kPredictParams{"model", "observation", "episode"};
constexpr std::array<KeywordParam, 1> kPredictKeywords{{{"horizon", false}}};
// Positional parameters are numbered first and keywords follow, so the horizon is bound[3].
constexpr Signature kPredictSignature{"model_worker_predict", kPredictParams, 2, kPredictKeywords};

// All arguments are turned into native values here, with the lock held. The thread then works on
// those values alone, and its answer is turned back into Python objects after the lock has been
// retaken.
PyResult<PyRef> predict_body(const BoundArgs& bound) {
  auto worker = worker_of(bound[0]);
  if (!worker) return py_error();
  auto input = convert_param(bound[1], "observation", py_to_adapter_value);
  if (!input) return py_error();
  auto episode = convert_param(bound[2], "episode", episode_of);
  if (!episode) return py_error();
  bool failed = false;
  const std::optional<std::uint32_t> horizon = horizon_or_none(bound[3], failed);
  if (failed) return py_error();
  // The worker moves into the closure, while the other values are captured by reference and stay
  // alive during the wait. The lambda is mutable because it moves from `input` and resets `held`.
  auto outcome = run_on_model_thread([&, held = std::move(*worker)]() mutable {
    // Points into the caller's `episode`, or is null when no episode was given.
    const wire::model_pb::EpisodeInfo* info = *episode ? &**episode : nullptr;
    std::expected<std::optional<model::LaneOutput>, wire::ServiceError> answer;
    if (horizon) {
      answer = held->predict_chunk(std::move(*input), *horizon, info);
    } else {
      auto single = held->predict(std::move(*input), info);
      if (single) {
        // predict has no "absent" case, so its value is wrapped to match predict_chunk's type and
        // one path below handles both.
        answer = std::optional<model::LaneOutput>(std::move(*single));
      } else {
        answer = std::unexpected(std::move(single.error()));
      }
    }
    // Drops the worker on the native thread. Otherwise it would live in the closure until that is
    // destroyed on the calling thread, and the release without the lock would not be exercised.
    held.reset();
    return answer;
  });
  if (!outcome) return raise(PyExc_RuntimeError, failure_text(outcome.error()));
  // An empty optional is a successful answer that says the model has no chunk callable.
  if (!*outcome) return PyRef::borrow(Py_None);
  return lane_output_to_py(**outcome);
}

PyObject* hook_model_worker_predict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kPredictSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return model_hook_release(predict_body(bound)); });
}

// model_worker_batch(model, observations, horizon=None): predict_batch, or
// predict_chunk_batch with a horizon.
constexpr std::array<std::string_view, 3> kBatchParams{"model", "observations", "horizon"};
constexpr Signature kBatchSignature{"model_worker_batch", kBatchParams, 2, {}};

// Converts a Python sequence to native values in order. The items are borrowed from `owned`, which
// must outlive the loop, and the first bad item fails the whole list. An empty sequence gives an
// empty vector.
PyResult<std::vector<adapters::Value>> adapter_list_of(PyObject* object) {
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  std::vector<adapters::Value> values;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    auto value = py_to_adapter_value(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return values;
}

// Follows the same path as predict_body, with a list of observations going in and a list of values
// coming out.
PyResult<PyRef> batch_hook_body(const BoundArgs& bound) {
  auto worker = worker_of(bound[0]);
  if (!worker) return py_error();
  auto inputs = convert_param(bound[1], "observations", adapter_list_of);
  if (!inputs) return py_error();
  bool failed = false;
  const std::optional<std::uint32_t> horizon = horizon_or_none(bound[2], failed);
  if (failed) return py_error();
  auto outcome = run_on_model_thread([&, held = std::move(*worker)]() mutable {
    // Both calls have the same result type, so one conditional serves. The inputs are moved, which
    // is fine because just one branch runs.
    auto answer =
        horizon ? held->predict_chunk_batch(std::move(*inputs), *horizon) : held->predict_batch(std::move(*inputs));
    held.reset();
    return answer;
  });
  if (!outcome) return raise(PyExc_RuntimeError, failure_text(outcome.error()));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  // The answers keep the order the worker gave them. A value that cannot be converted fails the
  // call, and the PyRef frees the partial list.
  for (const adapters::Value& value : *outcome) {
    auto object = adapter_value_to_py(value);
    if (!object || PyList_Append(list.get(), object->get()) != 0) return py_error();
  }
  return list;
}

PyObject* hook_model_worker_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kBatchSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return model_hook_release(batch_hook_body(bound)); });
}

// Null and None both mean that no space was given. An extraction that fails is reported with this
// TypeError, whatever its own cause was.
PyResult<std::optional<spaces::SpaceSpec>> optional_spec(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<spaces::SpaceSpec>();
  auto spec = extract_space_spec(object);
  if (!spec) return raise(PyExc_TypeError, "expected a SpaceSpec or None");
  return spec;
}

// The request a route would hand the worker: the observation (None for
// none; several lanes batched along the leading axis) encoded under
// `observation_space`, one episode per lane (`episode` for lane 0, when
// given, else "lane-{i}"), and the route's spec with the spaces given.
struct SpecLessInputs {
  // The request is moved into the worker or the engine, so the action space is kept beside it: the
  // hook still needs it afterwards to turn the actions into Python objects.
  model::ValidatedPredictRequest request;
  std::optional<spaces::SpaceSpec> action_space;
};

// Must run with the lock held, since it reads Python objects. The result is plain native data that
// the other thread can use without the lock.
PyResult<SpecLessInputs> spec_less_inputs(PyObject* observation, PyObject* observation_space, PyObject* action_space,
                                          std::uint64_t lanes, PyObject* episode_object,
                                          bool route_has_observation_space) {
  auto observation_spec = convert_param(observation_space, "observation_space", optional_spec);
  if (!observation_spec) return py_error();
  auto action_spec = convert_param(action_space, "action_space", optional_spec);
  if (!action_spec) return py_error();
  auto episode = convert_param(episode_object, "episode", episode_of);
  if (!episode) return py_error();
  SpecLessInputs inputs;
  model::ValidatedPredictRequest& request = inputs.request;
  request.env_id = "env-under-test";
  request.request_id = "env-under-test:predict:1";
  request.lanes = lanes;
  // With three lanes and the episode ("ep", 7) the list is "ep", "lane-1", "lane-2"; without an
  // episode it starts with "lane-0". The generated ones have no seed.
  for (std::uint64_t i = 0; i < lanes; ++i) {
    if (i == 0 && *episode) {
      request.episodes.push_back(**episode);
    } else {
      request.episodes.push_back({"lane-" + std::to_string(i), std::nullopt});
    }
  }
  if (observation != nullptr && observation != Py_None) {
    // The observation is encoded by its space, so one without the other cannot be turned into
    // leaves. A space without an observation is accepted.
    if (!*observation_spec) return raise(PyExc_ValueError, "an observation needs its observation_space");
    std::vector<spaces::ValueTree> values;
    // A single lane takes the observation as it is, without a leading lane axis. With more lanes
    // the object is one batch, which is split into a value per lane so that both cases reach the
    // encoder as a vector.
    if (lanes == 1) {
      auto value = py_to_value(observation, **observation_spec, false);
      if (!value) return py_error();
      values.push_back(std::move(*value));
    } else {
      auto split = py_batch_to_values(observation, **observation_spec, lanes, false);
      if (!split) return py_error();
      values = std::move(*split);
    }
    auto encoded = wire::encode_space_value(values, **observation_spec);
    if (!encoded) return raise(PyExc_ValueError, encoded.error().message());
    request.observation = std::move(encoded->leaves);
  }
  auto contract = std::make_shared<wire::EnvContract>();
  contract->id = "env-under-test";
  contract->num_envs = static_cast<std::uint32_t>(lanes);
  // The route can lack the space even though the observation above was encoded with it, so a test
  // can see what the worker does when the route does not describe its observations.
  if (route_has_observation_space) contract->observation_space = *observation_spec;
  // This has to copy, because the same spec is moved into the result below.
  contract->action_space = *action_spec;
  request.route_spec = std::move(contract);
  inputs.action_space = std::move(*action_spec);
  return inputs;
}

// Converts actions to a Python list, in order. The missing space is checked inside the loop, so an
// empty vector gives an empty list even without a space, and the error appears when there is an
// action to convert.
PyResult<PyRef> actions_to_py(const std::vector<spaces::ValueTree>& actions,
                              const std::optional<spaces::SpaceSpec>& space) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const spaces::ValueTree& action : actions) {
    if (!space) return raise(PyExc_RuntimeError, "actions without an action space");
    auto object = value_to_py(action, *space, numpy_or_tensor_leaf_fn(false));
    if (!object || PyList_Append(list.get(), object->get()) != 0) return py_error();
  }
  return list;
}

// model_worker_spec_less(model, observation, observation_space,
// action_space, *, lanes=1, horizon=None, episode=None,
// route_observation_space=True): predict_spec_less (a list of actions), or
// with a horizon predict_spec_less_chunked ((actions, queued)).
constexpr std::array<std::string_view, 4> kSpecLessParams{"model", "observation", "observation_space", "action_space"};
constexpr std::array<KeywordParam, 4> kSpecLessKeywords{
    {{"lanes", false}, {"horizon", false}, {"episode", false}, {"route_observation_space", false}}};
// The four positional parameters take bound[0] to bound[3]; lanes, horizon, episode and
// route_observation_space follow as bound[4] to bound[7].
constexpr Signature kSpecLessSignature{"model_worker_spec_less", kSpecLessParams, 4, kSpecLessKeywords};

// Prepares the worker and the request with the lock held, runs one prediction on the native
// thread, then converts the actions. The shape of the result depends on whether a horizon was
// given.
PyResult<PyRef> spec_less_body(const BoundArgs& bound) {
  auto worker = worker_of(bound[0]);
  if (!worker) return py_error();
  std::uint64_t lanes = 1;
  if (bound[4] != nullptr) {
    auto value = convert_param(bound[4], "lanes", convert_int64);
    if (!value) return py_error();
    // Checked before the cast to an unsigned type, where -1 would turn into 18446744073709551615
    // lanes.
    if (*value < 1) return raise(PyExc_ValueError, "lanes must be at least 1");
    lanes = static_cast<std::uint64_t>(*value);
  }
  bool failed = false;
  const std::optional<std::uint32_t> horizon = horizon_or_none(bound[5], failed);
  if (failed) return py_error();
  // Stays true when the keyword is left out, so the route normally describes its observation
  // space.
  bool route_has_space = true;
  if (bound[7] != nullptr) {
    auto flag = convert_param(bound[7], "route_observation_space", convert_bool);
    if (!flag) return py_error();
    route_has_space = *flag;
  }
  auto inputs = spec_less_inputs(bound[1], bound[2], bound[3], lanes, bound[6], route_has_space);
  if (!inputs) return py_error();
  auto outcome = run_on_model_thread([&, held = std::move(*worker)]() mutable {
    std::expected<model::PredictOutput, wire::ServiceError> answer;
    if (horizon) {
      answer = held->predict_spec_less_chunked(std::move(inputs->request), *horizon);
    } else {
      auto actions = held->predict_spec_less(std::move(inputs->request));
      if (actions) {
        // Without a horizon the worker returns a bare list of actions. It is wrapped with no
        // replay frames so that both calls share one result type.
        answer = model::PredictOutput{std::move(*actions), {}};
      } else {
        answer = std::unexpected(std::move(actions.error()));
      }
    }
    // Dropped here for the same reason as in predict_body: the last reference has to go on the
    // native thread.
    held.reset();
    return answer;
  });
  if (!outcome) return raise(PyExc_RuntimeError, failure_text(outcome.error()));
  auto actions = actions_to_py(outcome->actions, inputs->action_space);
  // Without a horizon the result is the plain list. A failed conversion leaves by this line too,
  // with its exception set.
  if (!actions || !horizon) return actions;
  std::vector<spaces::ValueTree> queued;
  // Flattens the queued frames in order: frames [[a, b], [c]] become the list a, b, c, so the
  // borders between frames are not visible in the result.
  for (auto& frame : outcome->replay_frames) {
    for (auto& action : frame) queued.push_back(std::move(action));
  }
  auto later = actions_to_py(queued, inputs->action_space);
  if (!later) return py_error();
  // PyTuple_Pack takes its own references to both lists, so the two locals can release theirs.
  return PyRef::steal(PyTuple_Pack(2, actions->get(), later->get()));
}

PyObject* hook_model_worker_spec_less(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kSpecLessSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return model_hook_release(spec_less_body(bound)); });
}

// model_worker_notify(model, name): on_episode_end or on_close.
constexpr std::array<std::string_view, 2> kNotifyParams{"model", "name"};
constexpr Signature kNotifySignature{"model_worker_notify", kNotifyParams, 2, {}};

// Sends one of two notifications to a fresh worker and gives None when it succeeds.
PyResult<PyRef> notify_body(const BoundArgs& bound) {
  auto worker = worker_of(bound[0]);
  if (!worker) return py_error();
  auto name = convert_param(bound[1], "name", convert_str);
  if (!name) return py_error();
  // An unknown name is refused before a thread is started, so the choice below is between exactly
  // two calls.
  if (*name != "on_episode_end" && *name != "on_close") {
    return raise(PyExc_ValueError, "name is on_episode_end or on_close");
  }
  const bool close = *name == "on_close";
  auto outcome = run_on_model_thread([&, held = std::move(*worker)]() mutable {
    auto answer = close ? held->on_close() : held->on_episode_end();
    held.reset();
    return answer;
  });
  if (!outcome) return raise(PyExc_RuntimeError, failure_text(outcome.error()));
  // Makes a counted reference to None, which model_hook_release then passes on to the interpreter.
  return PyRef::borrow(Py_None);
}

PyObject* hook_model_worker_notify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kNotifySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return model_hook_release(notify_body(bound)); });
}

// model_worker_capabilities(model): the four queries, asked on a native
// thread that never takes the lock.
PyResult<PyRef> capabilities_body(PyObject* model) {
  // Building the worker needs the lock, so it happens on the calling thread; the questions
  // themselves are asked on the other one.
  auto worker = worker_of(model);
  if (!worker) return py_error();
  auto answers = run_on_model_thread([held = std::move(*worker)]() mutable {
    // The order here must match kNames below, which pairs flags and keys by index. The last flag
    // comes from can_fuse and is published as "supports_fusion".
    std::array<bool, 4> flags{held->has_chunk(), held->has_batch(), held->has_chunk_batch(), held->can_fuse()};
    held.reset();
    return flags;
  });
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  constexpr std::array<const char*, 4> kNames{"has_chunk", "has_batch", "has_chunk_batch", "supports_fusion"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (PyDict_SetItemString(dict.get(), kNames[i], answers[i] ? Py_True : Py_False) != 0) return py_error();
  }
  return dict;
}

// Registered with METH_O, so the interpreter passes the one argument directly and no signature has
// to be bound.
PyObject* hook_model_worker_capabilities(PyObject*, PyObject* model) {
  return model_hook_release(capabilities_body(model));
}

// model_engine_predict(model, observation, observation_space, action_space,
// *, horizon=1, steps=1): an engine built from the model on a runtime of
// its own resolves the route (through the configure hook when the model
// has one) and predicts `steps` times for the same observation, one lane;
// the list of each predict's action and queued actions, then the engine is
// closed (its close error raised).
constexpr std::array<KeywordParam, 2> kEngineKeywords{{{"horizon", false}, {"steps", false}}};
// Shares the four positional parameters of the spec-less hook. Its own keywords follow them, so
// horizon is bound[4] and steps is bound[5].
constexpr Signature kEngineSignature{"model_engine_predict", kSpecLessParams, 4, kEngineKeywords};

// Carries the run back to the calling thread. `error` holds the first failure, and `outputs` holds
// the predictions that finished before it.
struct EngineRunOutcome {
  std::vector<model::PredictOutput> outputs;
  std::optional<wire::ServiceError> error;
};

// The engine and the request are taken by value, so they live in the coroutine's frame and stay
// valid each time it is suspended. Errors are stored and not returned at once, so that the close
// at the end is still reached.
asio::awaitable<EngineRunOutcome> drive_engine(std::shared_ptr<model::ModelEngine> engine,
                                               model::ValidatedPredictRequest request, std::uint32_t horizon,
                                               std::int64_t steps) {
  EngineRunOutcome outcome;
  // An engine may have no adapter routes, and then there is nothing to resolve. Otherwise the
  // route is resolved before the first predict, and a failure here keeps the loop from running.
  if (auto routes = engine->adapter_routes()) {
    auto resolving = routes->resolve_adapter(request.env_id, *request.route_spec, horizon);
    auto resolved = co_await std::move(resolving);
    if (!resolved) outcome.error = std::move(resolved.error());
  }
  // Stops at the first error. With steps at zero or below, no predict is made and the output list
  // stays empty.
  for (std::int64_t i = 0; i < steps && !outcome.error; ++i) {
    // predict consumes its request, so each step gets a copy. The number in the id counts from 1:
    // the first step sends "env-under-test:predict:1", the second ends in 2.
    model::ValidatedPredictRequest copy = request;
    copy.request_id = "env-under-test:predict:" + std::to_string(i + 1);
    auto predicting = engine->predict(std::move(copy));
    auto predicted = co_await std::move(predicting);
    if (!predicted) {
      outcome.error = std::move(predicted.error());
    } else {
      outcome.outputs.push_back(std::move(*predicted));
    }
  }
  // The engine is closed after a failed step as well as after a good run.
  auto closing = engine->close();
  auto closed = co_await std::move(closing);
  // A close error is kept just when nothing failed before it, so it does not hide the first cause.
  if (!closed && !outcome.error) outcome.error = std::move(closed.error());
  co_return outcome;
}

// Converts the arguments with the lock held, runs the whole life of the engine on a native thread,
// then converts what it produced.
PyResult<PyRef> engine_body(const BoundArgs& bound) {
  auto state = model_of(bound[0]);
  if (!state) return py_error();
  std::uint32_t horizon = 1;
  if (bound[4] != nullptr) {
    auto value = convert_param(bound[4], "horizon", convert_int64);
    if (!value) return py_error();
    horizon = static_cast<std::uint32_t>(*value);
  }
  std::int64_t steps = 1;
  if (bound[5] != nullptr) {
    auto value = convert_param(bound[5], "steps", convert_int64);
    if (!value) return py_error();
    steps = *value;
  }
  // One lane, no episode and a route that knows its observation space, so the request carries the
  // generated episode "lane-0".
  auto inputs = spec_less_inputs(bound[1], bound[2], bound[3], 1, nullptr, true);
  if (!inputs) return py_error();
  // A plain pointer into the model object. It stays valid on the other thread because the call's
  // arguments are alive while this thread waits.
  const PyModelState* model = *state;
  // The runtime is created, used and destroyed inside this closure, so all of that happens on the
  // native thread. A failure of the runtime itself comes back as text, apart from the engine's own
  // error inside the outcome.
  auto outcome = run_on_model_thread([&]() -> std::expected<EngineRunOutcome, std::string> {
    auto runtime = base::Runtime::create({.name_prefix = "model-hook", .worker_threads = 1, .blocking_threads = 2});
    if (!runtime) return std::unexpected(runtime.error().message());
    auto engine = model_engine_from_pymodel(*model, **runtime);
    // The engine moves into the coroutine and leaves no owner in this scope. The runtime is a
    // local declared before it and goes last.
    auto run = (*runtime)->block_on(drive_engine(std::move(engine), std::move(inputs->request), horizon, steps));
    if (!run) return std::unexpected(run.error().message());
    return std::move(*run);
  });
  // The outer failure means that the runtime could not be made or could not run the coroutine. The
  // next line handles an error from the engine, and in that case the outputs gathered so far are
  // discarded.
  if (!outcome) return raise(PyExc_RuntimeError, outcome.error());
  if (outcome->error) return raise_text(*outcome->error);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  // Adds one (actions, queued) pair per step: two steps give a list of two pairs. The queued half
  // is an empty list when a step left no replay frames.
  for (model::PredictOutput& output : outcome->outputs) {
    auto actions = actions_to_py(output.actions, inputs->action_space);
    if (!actions) return py_error();
    std::vector<spaces::ValueTree> queued;
    for (auto& frame : output.replay_frames) {
      for (auto& action : frame) queued.push_back(std::move(action));
    }
    auto later = actions_to_py(queued, inputs->action_space);
    if (!later) return py_error();
    PyRef pair = PyRef::steal(PyTuple_Pack(2, actions->get(), later->get()));
    if (!pair || PyList_Append(list.get(), pair.get()) != 0) return py_error();
  }
  return list;
}

PyObject* hook_model_engine_predict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kEngineSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) { return model_hook_release(engine_body(bound)); });
}

// The capabilities hook is listed without as_py_cfunction because a METH_O function already has
// the plain PyCFunction type; the others have the fast-call form with keywords.
PyMethodDef kModelHooks[] = {
    {"model_worker_predict", as_py_cfunction<hook_model_worker_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "model_worker_predict(model, observation, episode=None, *, horizon=None)\n--\n\n"},
    {"model_worker_batch", as_py_cfunction<hook_model_worker_batch>(), METH_FASTCALL | METH_KEYWORDS,
     "model_worker_batch(model, observations, horizon=None)\n--\n\n"},
    {"model_worker_spec_less", as_py_cfunction<hook_model_worker_spec_less>(), METH_FASTCALL | METH_KEYWORDS,
     "model_worker_spec_less(model, observation, observation_space, action_space, *, lanes=1, horizon=None, "
     "episode=None, route_observation_space=True)\n--\n\n"},
    {"model_worker_notify", as_py_cfunction<hook_model_worker_notify>(), METH_FASTCALL | METH_KEYWORDS,
     "model_worker_notify(model, name)\n--\n\n"},
    {"model_worker_capabilities", hook_model_worker_capabilities, METH_O, "model_worker_capabilities(model)\n--\n\n"},
    {"model_engine_predict", as_py_cfunction<hook_model_engine_predict>(), METH_FASTCALL | METH_KEYWORDS,
     "model_engine_predict(model, observation, observation_space, action_space, *, horizon=1, steps=1)\n--\n\n"},
};

}  // namespace model_hooks_detail

std::span<PyMethodDef> model_hook_definitions() { return model_hooks_detail::kModelHooks; }

}  // namespace tavrel::python::testing
