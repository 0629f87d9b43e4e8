/*
 * Runs a model's Python callables for the C++ engine and turns each outcome into a value or an
 * internal ServiceError. Work enters in two forms: adapter values that are passed through one by
 * one or as a list, and whole requests whose lanes are decoded and encoded with the route's
 * spaces. Both go through call_python, which takes the interpreter lock, runs a body that
 * converts, calls and converts back, and reports an exception before its text becomes the error.
 * The callables are held as the worker's own references, and the context cache is shared by the
 * calls that pass a context, so it is used only under the lock.
 */
#include "python/model/py_model_worker.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "base/log.h"
#include "model/engine/predict_request.h"
#include "python/adapters/python_callback.h"
#include "python/core/gil.h"
#include "python/core/traceback_text.h"
#include "python/model/leading_length.h"
#include "python/model/predict_context.h"
#include "python/model/py_model_object.h"
#include "python/values/adapter_values.h"
#include "python/values/batch_codec.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"

namespace tavrel::python {
namespace model_worker_detail {

// Model results may be NumPy arrays as well as Tensors or plain values.
constexpr bool kWorkerNativeValues = false;

wire::ServiceError worker_failure(std::string text) { return wire::ServiceError::internal(std::move(text)); }

template <class T>
std::expected<T, wire::ServiceError> as_service_result(std::expected<T, std::string> outcome) {
  // The error side is the exception's text as call_python returned it; the exception object itself
  // has already gone to report_exception.
  if (!outcome) return std::unexpected(worker_failure(std::move(outcome.error())));
  return std::move(*outcome);
}

// `fn(args...)` positionally; a null argument is refused as the interpreter
// would have refused building it.
PyResult<PyRef> call_positional(PyObject* fn, std::initializer_list<PyObject*> args) {
  // Lets callers pass the result of a C API constructor untested: if PyLong_FromUnsignedLong
  // failed, its exception is already set and is the one reported. The arguments are borrowed, so
  // the caller must hold them until the call returns.
  for (PyObject* arg : args) {
    if (arg == nullptr) return py_error();
  }
  PyRef result =
      PyRef::steal(parking_on_exit([&] { return PyObject_Vectorcall(fn, std::data(args), args.size(), nullptr); }));
  if (!result) return py_error();
  return result;
}

// Every item of an iterable (a generator too) as an adapter value, in order.
PyResult<std::vector<adapters::Value>> adapter_values_of(PyObject* returned) {
  // Raises TypeError when the callable returned something that can't be iterated, such as None.
  PyRef iterator = PyRef::steal(PyObject_GetIter(returned));
  if (!iterator) return py_error();
  std::vector<adapters::Value> values;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto value = py_to_adapter_value(item.get());
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  // PyIter_Next returns null both at the end and when the iterator raised; only the error
  // indicator tells them apart. Without this test a generator that failed midway would pass as a
  // shorter batch.
  if (PyErr_Occurred()) return py_error();
  return values;
}

// Calls fn with one list of all inputs, plus the horizon as a second argument when there is one.
// No context dict is passed. The result holds as many values as the callable returned, which is
// not compared with the input count here.
PyResult<std::vector<adapters::Value>> batch_body(PyObject* fn, const std::vector<adapters::Value>& inputs,
                                                  std::optional<std::uint32_t> horizon) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const adapters::Value& input : inputs) {
    auto object = adapter_value_to_py(input);
    // PyList_Append takes its own reference, so the converted object may be released at the end of
    // each turn.
    if (!object || PyList_Append(list.get(), object->get()) != 0) return py_error();
  }
  PyRef returned;
  if (horizon) {
    PyRef steps = PyRef::steal(PyLong_FromUnsignedLong(*horizon));
    auto called = call_positional(fn, {list.get(), steps.get()});
    if (!called) return py_error();
    returned = std::move(*called);
  } else {
    auto called = call_positional(fn, {list.get()});
    if (!called) return py_error();
    returned = std::move(*called);
  }
  return adapter_values_of(returned.get());
}

// The route's observation space, when the request brings lanes to decode.
const spaces::SpaceSpec* route_observation_space(const model::ValidatedPredictRequest& request) {
  if (!request.route_spec || !request.route_spec->observation_space) return nullptr;
  return &*request.route_spec->observation_space;
}

const spaces::SpaceSpec* route_action_space(const model::ValidatedPredictRequest& request) {
  if (!request.route_spec || !request.route_spec->action_space) return nullptr;
  return &*request.route_spec->action_space;
}

// The request's observation lanes: none without an observation.
std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> observation_lanes(
    const model::ValidatedPredictRequest& request) {
  // An absent observation is a success with no lanes, which observation_object later shows to
  // Python as None; only a failed decode is an error.
  if (!request.observation) return std::vector<spaces::ValueTree>();
  auto lanes = model::decode_lane_observation(request);
  if (!lanes) return std::unexpected(worker_failure(lanes.error().message()));
  return lanes;
}

// One context dict can name only one episode, so a request with several lanes gets null, and
// dict_for then makes the dict with the empty id and no seed.
const wire::model_pb::EpisodeInfo* context_episode(const model::ValidatedPredictRequest& request) {
  return request.lanes == 1 && !request.episodes.empty() ? &request.episodes.front() : nullptr;
}

// The Python observation of the lanes: one lane as itself, several joined
// along a new leading axis, none as None. Array leaves are Tensors.
PyResult<PyRef> observation_object(const std::vector<spaces::ValueTree>& lanes, const spaces::SpaceSpec* space) {
  // The space is not looked at on this branch, so it may be null when there are no lanes. With one
  // or more lanes the caller must have checked it.
  if (lanes.empty()) return PyRef::borrow(Py_None);
  if (lanes.size() == 1) return value_to_py(lanes.front(), *space, tensor_leaf_fn());
  return batched_values_to_py(lanes, *space, tensor_batch_leaf_fn());
}

}  // namespace model_worker_detail

// The body runs with the lock held and must keep its Python references in local variables, so that
// they are dropped before the lock is. The callable's name is used only for the report.
template <class Body>
auto PyModelWorker::call_python(std::string_view callable, Body&& body) const {
  return with_python_lock(std::forward<Body>(body),
                          [&](const CapturedException& error) { report_exception(callable, error); });
}

void PyModelWorker::report_exception(std::string_view callable, const CapturedException& error) const {
  // When a holder was given, the exception object is handed to it and nothing is logged; otherwise
  // the event below is the only place the traceback goes.
  if (kept_) {
    kept_->keep(error.value());
    return;
  }
  // The traceback is rendered only when the event is recorded.
  TAVREL_ERROR(kModelWorkerLogTarget, "model call raised", TAVREL_FIELD("callable", callable),
               TAVREL_FIELD("error", error.text()), TAVREL_FIELD("traceback", traceback_text(error.value())));
}

std::shared_ptr<PyModelWorker> py_model_worker_new(const PyModelState& model, std::shared_ptr<KeptException> kept) {
  PyModelCallables callables;
  {
    // Taking new references changes Python reference counts, so the lock is needed, and it is let
    // go before the worker is built. With its own references the worker does not depend on the
    // PyModel staying alive. configure_fn is not taken along.
    GilAcquire gil;
    callables.predict_fn = model.predict_fn.share();
    callables.predict_chunk_fn = model.predict_chunk_fn.share();
    callables.predict_batch_fn = model.predict_batch_fn.share();
    callables.predict_chunk_batch_fn = model.predict_chunk_batch_fn.share();
    callables.on_episode_end = model.on_episode_end.share();
    callables.on_close = model.on_close.share();
    callables.allow_fusion = model.allow_fusion;
  }
  return std::make_shared<PyModelWorker>(std::move(callables), std::move(kept));
}

// Converts the input, calls predict_fn(observation, context) and converts the result, all in one
// body, so the first step that fails ends it and its exception is the one reported.
std::expected<model::LaneOutput, wire::ServiceError> PyModelWorker::predict(
    adapters::Value input, const wire::model_pb::EpisodeInfo* episode) {
  return model_worker_detail::as_service_result(call_python("predict_fn", [&]() -> PyResult<model::LaneOutput> {
    auto observation = adapter_value_to_py(input);
    if (!observation) return py_error();
    auto context = contexts_.dict_for(episode);
    if (!context) return py_error();
    auto returned = model_worker_detail::call_positional(fns_.predict_fn.get(), {observation->get(), context->get()});
    if (!returned) return py_error();
    auto value = py_to_adapter_value(returned->get());
    if (!value) return py_error();
    return model::LaneOutput(std::move(*value));
  }));
}

std::expected<std::optional<model::LaneOutput>, wire::ServiceError> PyModelWorker::predict_chunk(
    adapters::Value input, std::uint32_t horizon, const wire::model_pb::EpisodeInfo* episode) {
  // An empty optional tells the engine there is no chunk callable, which is not a failure. The
  // test reads only the stored pointer and so needs no lock.
  if (!fns_.predict_chunk_fn) return std::optional<model::LaneOutput>();
  return model_worker_detail::as_service_result(
      call_python("predict_chunk_fn", [&]() -> PyResult<std::optional<model::LaneOutput>> {
    auto observation = adapter_value_to_py(input);
    if (!observation) return py_error();
    auto context = contexts_.dict_for(episode);
    if (!context) return py_error();
    // Not tested here, because call_positional refuses a null argument with the exception already
    // set.
    PyRef steps = PyRef::steal(PyLong_FromUnsignedLong(horizon));
    auto returned = model_worker_detail::call_positional(fns_.predict_chunk_fn.get(),
                                                         {observation->get(), steps.get(), context->get()});
    if (!returned) return py_error();
    auto value = py_to_adapter_value(returned->get());
    if (!value) return py_error();
    return std::optional<model::LaneOutput>(model::LaneOutput(std::move(*value)));
  }));
}

std::expected<std::vector<adapters::Value>, wire::ServiceError> PyModelWorker::predict_batch(
    std::vector<adapters::Value> inputs) {
  // Unlike predict_chunk, a missing batch callable is an error, so the caller has to know
  // beforehand that one was given.
  if (!fns_.predict_batch_fn)
    return std::unexpected(model_worker_detail::worker_failure("predict_batch not implemented"));
  return model_worker_detail::as_service_result(call_python(
      "predict_batch_fn",
      [&] { return model_worker_detail::batch_body(fns_.predict_batch_fn.get(), inputs, std::nullopt); }));
}

std::expected<std::vector<adapters::Value>, wire::ServiceError> PyModelWorker::predict_chunk_batch(
    std::vector<adapters::Value> inputs, std::uint32_t horizon) {
  if (!fns_.predict_chunk_batch_fn)
    return std::unexpected(model_worker_detail::worker_failure("predict_chunk_batch not implemented"));
  // The horizon makes batch_body pass a second argument; predict_batch gives nullopt and so calls
  // with the list alone.
  return model_worker_detail::as_service_result(call_python(
      "predict_chunk_batch_fn",
      [&] { return model_worker_detail::batch_body(fns_.predict_chunk_batch_fn.get(), inputs, horizon); }));
}

std::expected<std::vector<spaces::ValueTree>, wire::ServiceError> PyModelWorker::predict_spec_less(
    model::ValidatedPredictRequest request) {
  // The space is looked for before decoding, so a route without one gets
  // this worker's own refusal rather than the decoder's.
  const spaces::SpaceSpec* observation_space = model_worker_detail::route_observation_space(request);
  // A request without an observation passes even when the route has no space, since there is
  // nothing to decode and predict_fn gets None.
  if (request.observation && observation_space == nullptr) {
    return std::unexpected(model_worker_detail::worker_failure(std::string(kObservationMetadataText)));
  }
  auto lanes = model_worker_detail::observation_lanes(request);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  const spaces::SpaceSpec* action_space = model_worker_detail::route_action_space(request);
  const std::uint64_t lane_count = request.lanes;
  // Set once predict_fn has returned. A missing action space is thus refused only after the call
  // has run, and an exception from the callable takes precedence over that refusal.
  bool called = false;
  auto actions = call_python("predict_fn", [&]() -> PyResult<std::vector<spaces::ValueTree>> {
    auto observation = model_worker_detail::observation_object(*lanes, observation_space);
    if (!observation) return py_error();
    auto context = contexts_.dict_for(model_worker_detail::context_episode(request));
    if (!context) return py_error();
    auto returned = model_worker_detail::call_positional(fns_.predict_fn.get(), {observation->get(), context->get()});
    if (!returned) return py_error();
    called = true;
    // The empty vector only leaves the body without raising; the test after the call turns it into
    // the refusal, so no Python exception is made or logged for it.
    if (action_space == nullptr) return std::vector<spaces::ValueTree>();
    // With one lane the whole return value is the action, without a leading lane axis. With 4
    // lanes it is split along its leading axis into 4 actions, mirroring how observation_object
    // joined the observations.
    if (lane_count == 1) {
      auto action = py_to_value(returned->get(), *action_space, model_worker_detail::kWorkerNativeValues);
      if (!action) return py_error();
      std::vector<spaces::ValueTree> one;
      one.push_back(std::move(*action));
      return one;
    }
    return py_batch_to_values(returned->get(), *action_space, static_cast<std::size_t>(lane_count),
                              model_worker_detail::kWorkerNativeValues);
  });
  if (!actions) return std::unexpected(model_worker_detail::worker_failure(std::move(actions.error())));
  if (called && action_space == nullptr) {
    return std::unexpected(model_worker_detail::worker_failure(std::string(kActionMetadataText)));
  }
  return std::move(*actions);
}

std::expected<model::PredictOutput, wire::ServiceError> PyModelWorker::predict_spec_less_chunked(
    model::ValidatedPredictRequest request, std::uint32_t horizon) {
  // Falls back to a single predict when a chunk can't be used: a horizon of 0 or 1, no chunk
  // callable, or a lane count other than 1. The output then has actions but no replay frames.
  if (horizon < 2 || !fns_.predict_chunk_fn || request.lanes != 1) {
    auto actions = predict_spec_less(std::move(request));
    if (!actions) return std::unexpected(std::move(actions.error()));
    return model::PredictOutput{std::move(*actions), {}};
  }
  const spaces::SpaceSpec* observation_space = model_worker_detail::route_observation_space(request);
  if (observation_space == nullptr)
    return std::unexpected(model_worker_detail::worker_failure(std::string(kObservationMetadataText)));
  const spaces::SpaceSpec* action_space = model_worker_detail::route_action_space(request);
  // Refused before the callable runs, unlike in predict_spec_less, because the split of the result
  // below can't do without the space.
  if (action_space == nullptr)
    return std::unexpected(model_worker_detail::worker_failure(std::string(kActionMetadataText)));
  auto lanes = model_worker_detail::observation_lanes(request);
  if (!lanes) return std::unexpected(std::move(lanes.error()));
  // A request may have no observation at all, which gives no lanes. The chunk path refuses that,
  // and the erase below needs at least one element.
  if (lanes->empty()) return std::unexpected(model_worker_detail::worker_failure(std::string(kNoObservationLaneText)));
  // Leaves one lane, so observation_object takes its single-lane branch and adds no leading axis.
  lanes->erase(lanes->begin() + 1, lanes->end());
  auto steps = call_python("predict_chunk_fn", [&]() -> PyResult<std::vector<spaces::ValueTree>> {
    auto observation = model_worker_detail::observation_object(*lanes, observation_space);
    if (!observation) return py_error();
    auto context = contexts_.dict_for(model_worker_detail::context_episode(request));
    if (!context) return py_error();
    PyRef steps_object = PyRef::steal(PyLong_FromUnsignedLong(horizon));
    auto returned = model_worker_detail::call_positional(fns_.predict_chunk_fn.get(),
                                                         {observation->get(), steps_object.get(), context->get()});
    if (!returned) return py_error();
    auto length = leading_length(returned->get());
    if (!length) return py_error();
    // The returned value's own leading length decides how many steps are split off; the horizon
    // stands in only when it has none. With horizon 4 and 6 returned steps, count is 6 and the
    // surplus is cut further down.
    const std::uint64_t count = length->value_or(horizon);
    auto split = py_batch_to_values(returned->get(), *action_space, static_cast<std::size_t>(count),
                                    model_worker_detail::kWorkerNativeValues);
    if (!split) return py_error();
    // Raised inside the body so it is reported like any exception of the callable. It also
    // guarantees the element that steps->front() takes below.
    if (split->empty()) return raise(PyExc_ValueError, kEmptyChunkText);
    return split;
  });
  if (!steps) return std::unexpected(model_worker_detail::worker_failure(std::move(steps.error())));
  model::PredictOutput output;
  output.actions.push_back(std::move(steps->front()));
  // The first step is the action to use now and the rest become replay frames of one lane each.
  // With horizon 4, 6 returned steps give one action and 3 frames, while 2 returned steps give one
  // action and 1 frame.
  const std::size_t kept = std::min<std::size_t>(steps->size(), horizon);
  for (std::size_t i = 1; i < kept; ++i) {
    std::vector<spaces::ValueTree> frame;
    frame.push_back(std::move((*steps)[i]));
    output.replay_frames.push_back(std::move(frame));
  }
  return output;
}

// Calls fn without arguments and drops what it returns. An empty fn counts as success without the
// lock being taken. The bool in the body only gives it a value to return; success or failure is
// what counts.
std::expected<void, wire::ServiceError> PyModelWorker::call_notification(std::string_view callable,
                                                                        const PyRef& fn) const {
  if (!fn) return {};
  auto done = call_python(callable, [&]() -> PyResult<bool> {
    auto returned = model_worker_detail::call_positional(fn.get(), {});
    if (!returned) return py_error();
    return true;
  });
  if (!done) return std::unexpected(model_worker_detail::worker_failure(std::move(done.error())));
  return {};
}

// An exception in the callable comes back as an error, so the caller decides whether it matters.
std::expected<void, wire::ServiceError> PyModelWorker::on_episode_end() {
  return call_notification("on_episode_end", fns_.on_episode_end);
}

// Only calls the callable; the worker keeps its references until it is destroyed.
std::expected<void, wire::ServiceError> PyModelWorker::on_close() {
  return call_notification("on_close", fns_.on_close);
}

}  // namespace tavrel::python
