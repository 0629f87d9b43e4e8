/*
 * Carries out one environment call on a blocking thread: takes the interpreter lock, converts the
 * inputs to Python, calls the environment and converts its answer back. Inside a body a failure
 * travels as Python's pending exception, with py_error() as the mark of it, so a body returns as
 * soon as a step fails. with_interpreter then turns the exception into text while the lock is
 * still held. Phases are timed one after another, and all bodies but close put the durations into
 * their work record.
 */
#include "python/server/blocking_calls.h"

#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "python/core/captured_exception.h"
#include "python/core/gil.h"
#include "python/core/py_attr.h"
#include "python/core/traceback_text.h"
#include "python/server/gym_results.h"
#include "python/server/render_frame.h"
#include "python/values/batch_codec.h"
#include "python/values/meta_values.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"
#include "python/values/value_nbytes.h"

namespace tavrel::python {
namespace {

using std::chrono::nanoseconds;

// The exception's text, after logging it with its traceback.
std::string logged_failure(std::string_view op, const CapturedException& error) {
  std::string text = error.text();
  // The traceback is rendered only when the event is recorded.
  TAVREL_ERROR(kPyEnvironmentLogTarget, "environment call raised", TAVREL_FIELD("op", op), TAVREL_FIELD("error", text),
               TAVREL_FIELD("traceback", traceback_text(error.value())));
  return text;
}

// Runs `body` with the interpreter lock and the environment, and renders a
// failure while the lock is still held. The environment reference goes
// before the lock does.
template <class Work, class Body>
BodyResult<Work> with_interpreter(std::string_view op, EnvCallTarget& target, Body&& body) {
  GilAcquire gil(GilAcquire::UnlessExiting{});
  if (!gil.held()) return std::unexpected(std::string(kInterpreterFinalizingText));
  // Declared after `gil`, so that if a C++ exception leaves this function the reference is still
  // destroyed before the lock is released.
  PyRef env = std::move(target.env);
  // The closure runs at once and has its own scope, so the body's result and the captured
  // exception are destroyed before the environment reference goes and while the lock is held.
  BodyResult<Work> outcome = [&]() -> BodyResult<Work> {
    PyResult<Work> result = body(env.get());
    if (result) return std::move(*result);
    // A body may report failure with no exception set; there is then nothing to fetch, and this
    // fixed text stands in.
    if (!PyErr_Occurred()) return std::unexpected(std::string("the environment call failed without an exception"));
    return std::unexpected(logged_failure(op, CapturedException::fetch()));
  }();
  // This may be the last reference, and dropping it can run Python clean-up code. It therefore
  // comes after the pending exception has been fetched and before the lock is released.
  env.reset();
  return outcome;
}

std::uint64_t total_nbytes(const std::vector<spaces::ValueTree>& values) {
  std::uint64_t total = 0;
  for (const spaces::ValueTree& value : values) total += value_nbytes(value);
  return total;
}

PyResult<std::optional<wire::InfoMap>> infos_unless_none(PyObject* info) {
  // Null and None both mean that there are no infos. An empty dict is not taken as absent: it goes
  // through the conversion below.
  if (info == nullptr || info == Py_None) return std::optional<wire::InfoMap>();
  auto map = py_dict_to_meta_map(info);
  if (!map) return py_error();
  return std::optional<wire::InfoMap>(std::move(*map));
}

// Seeds travel as unsigned 64-bit values: 2^63 and above reach Python as
// the same positive int the client gave.
PyResult<PyRef> seed_object(std::uint64_t seed) {
  PyObject* object = PyLong_FromUnsignedLongLong(seed);
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

// reset(**kwargs) looked up now; no keywords at all when `kwargs` is empty.
PyResult<PyRef> call_reset(PyObject* env, PyObject* kwargs) {
  PyRef reset = PyRef::steal(PyObject_GetAttr(env, interned<"reset">()));
  if (!reset) return py_error();
  // PyObject_Call needs a tuple of positional arguments even when there are none, whereas its
  // keywords may be null.
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return py_error();
  PyObject* const keywords = PyDict_GET_SIZE(kwargs) > 0 ? kwargs : nullptr;
  PyObject* result = parking_on_exit([&] { return PyObject_Call(reset.get(), empty.get(), keywords); });
  if (result == nullptr) return py_error();
  return PyRef::steal(result);
}

// `seed` has three states: a failed result, which is handed on with its exception; an empty
// reference, which means no seed; and an object to pass. The caller can so give the outcome of
// seed_object directly, without checking it first.
PyResult<PyRef> reset_keywords(PyResult<PyRef> seed, const std::optional<wire::InfoMap>& options) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || !seed) return py_error();
  // With no seed the key is left out altogether, so the environment's own default applies instead
  // of an explicit None.
  if (*seed && PyDict_SetItemString(kwargs.get(), "seed", seed->get()) != 0) return py_error();
  if (options) {
    auto converted = meta_map_to_py(*options);
    // The dict takes its own reference to the value, so `converted` can go at the end of this
    // block.
    if (!converted || PyDict_SetItemString(kwargs.get(), "options", converted->get()) != 0) return py_error();
  }
  return kwargs;
}

// Whether a vector environment's render result is a sequence of per-lane
// frames: a tuple (Gymnasium's form), or a list of anything but rows.
bool holds_lane_frames(PyObject* rendered) {
  if (PyTuple_Check(rendered)) return true;
  if (!PyList_Check(rendered)) return false;
  // An empty list counts as zero lane frames, so lane_frame reports the missing lane instead of
  // passing the list on as an image.
  if (PyList_GET_SIZE(rendered) == 0) return true;
  PyObject* first = PyList_GET_ITEM(rendered, 0);
  // The first item decides for the whole list: [array, array] is two lane frames, while [[0, 1],
  // [2, 3]] is one image given as rows.
  return !PyList_Check(first) && !PyTuple_Check(first);
}

PyResult<PyRef> lane_frame(PyObject* rendered, std::size_t lane) {
  // A single frame for the whole vector is returned for any lane, without a range check.
  if (!holds_lane_frames(rendered)) return PyRef::borrow(rendered);
  // The PySequence_Fast macros need a real list or tuple, which holds_lane_frames has just
  // established.
  const Py_ssize_t frames = PySequence_Fast_GET_SIZE(rendered);
  // With 2 frames, lanes 0 and 1 pass and lane 2 raises "render returned 2 frames, none for
  // env_index 2".
  if (lane >= static_cast<std::size_t>(frames)) {
    return raise(PyExc_ValueError, fmt::format("render returned {} frames, none for env_index {}", frames, lane));
  }
  // The item belongs to its container, so a reference of its own is taken to keep the frame valid
  // apart from it.
  return PyRef::borrow(PySequence_Fast_GET_ITEM(rendered, static_cast<Py_ssize_t>(lane)));
}

}  // namespace

BodyResult<StepWork> run_step_blocking(StepCall call) {
  return with_interpreter<StepWork>("step", call.target, [&](PyObject* env) -> PyResult<StepWork> {
    // with_interpreter moves the environment reference out of the target but leaves the profiler
    // in place, so it can be used here.
    const auto& profiler = call.target.profiler;
    PhaseTimer decode_timer = PhaseTimer::start(profiler, "server.step.decode_action");
    // Without an action None takes the same path, so the decode phase is timed in that case too.
    PyResult<PyRef> action = call.action ? value_to_py(*call.action, *call.action_space,
                                                       numpy_or_tensor_leaf_fn(call.native_values))
                                         : PyResult<PyRef>(PyRef::borrow(Py_None));
    if (!action) return py_error();
    const nanoseconds decode = phase_timer_finish(std::move(decode_timer), call.action_bytes);
    PhaseTimer call_timer = PhaseTimer::start(profiler, "server.step.python_call");
    auto returned = call_method(env, interned<"step">(), {action->get()});
    if (!returned) return py_error();
    const nanoseconds user = phase_timer_finish(std::move(call_timer), 0);
    // Unpacking the returned object lies between two timers, so its time is in none of the three
    // durations.
    auto result = step_result_from_py(returned->get());
    if (!result) return py_error();
    PhaseTimer encode_timer = PhaseTimer::start(profiler, "server.step.encode_obs");
    auto observation = py_to_value(result->observation.get(), *call.observation_space, call.native_values);
    if (!observation) return py_error();
    const nanoseconds encode = phase_timer_finish(std::move(encode_timer), value_nbytes(*observation));
    // Infos are converted after the encode phase has ended: a large dict makes the step slower
    // without showing in the encode duration.
    auto infos = infos_unless_none(result->info.get());
    if (!infos) return py_error();
    return StepWork{std::move(*observation), result->reward,       result->terminated, result->truncated,
                    std::move(*infos),       wire::join_timing_from_durations(decode, user, encode)};
  });
}

BodyResult<VectorStepWork> run_vector_step_blocking(VectorStepCall call) {
  return with_interpreter<VectorStepWork>("step", call.target, [&](PyObject* env) -> PyResult<VectorStepWork> {
    const auto& profiler = call.target.profiler;
    PhaseTimer decode_timer = PhaseTimer::start(profiler, "server.step.decode_action");
    const BatchLeafFn leaf = call.native_values ? tensor_batch_leaf_fn() : numpy_batch_leaf_fn(false);
    // The actions of all lanes become one Python object, because the environment's step is called
    // once for the whole vector.
    auto actions = batched_values_to_py(call.actions, *call.action_space, leaf);
    if (!actions) return py_error();
    // Summed while the decode timer still runs, then used twice: as the phase's bytes and in the
    // work record.
    const std::uint64_t action_bytes = total_nbytes(call.actions);
    const nanoseconds decode = phase_timer_finish(std::move(decode_timer), action_bytes);
    PhaseTimer call_timer = PhaseTimer::start(profiler, "server.step.python_call");
    auto returned = call_method(env, interned<"step">(), {actions->get()});
    if (!returned) return py_error();
    const nanoseconds user = phase_timer_finish(std::move(call_timer), 0);
    // The lane count goes into the unpacking here and into the splitting of the observations
    // below.
    auto result = vector_step_result_from_py(returned->get(), call.num_envs);
    if (!result) return py_error();
    PhaseTimer encode_timer = PhaseTimer::start(profiler, "server.step.encode_obs");
    auto observations =
        py_batch_to_values(result->observations.get(), *call.observation_space, call.num_envs, call.native_values);
    if (!observations) return py_error();
    const std::uint64_t observation_bytes = total_nbytes(*observations);
    const nanoseconds encode = phase_timer_finish(std::move(encode_timer), observation_bytes);
    auto infos = infos_unless_none(result->infos.get());
    if (!infos) return py_error();
    return VectorStepWork{std::move(*observations),
                          std::move(result->rewards),
                          std::move(result->terminated),
                          std::move(result->truncated),
                          std::move(*infos),
                          action_bytes,
                          observation_bytes,
                          wire::join_timing_from_durations(decode, user, encode)};
  });
}

BodyResult<ResetWork> run_reset_blocking(ResetCall call) {
  return with_interpreter<ResetWork>("reset", call.target, [&](PyObject* env) -> PyResult<ResetWork> {
    // The default PyRef stands for no seed. Keywords are built before the first timer starts, and
    // the record gives zero as the decode duration.
    auto kwargs = reset_keywords(call.seed ? seed_object(*call.seed) : PyResult<PyRef>(PyRef()), call.options);
    if (!kwargs) return py_error();
    PhaseTimer call_timer = PhaseTimer::start(call.target.profiler, "server.reset.python_call");
    auto returned = call_reset(env, kwargs->get());
    if (!returned) return py_error();
    const nanoseconds user = phase_timer_finish(std::move(call_timer), 0);
    auto result = reset_result_from_py(returned->get(), *call.observation_space, std::nullopt);
    if (!result) return py_error();
    PhaseTimer encode_timer = PhaseTimer::start(call.target.profiler, "server.reset.encode_obs");
    auto observation = py_to_value(result->observation.get(), *call.observation_space, call.native_values);
    if (!observation) return py_error();
    const nanoseconds encode = phase_timer_finish(std::move(encode_timer), value_nbytes(*observation));
    auto infos = infos_unless_none(result->info.get());
    if (!infos) return py_error();
    return ResetWork{std::move(*observation), std::move(*infos),
                     wire::join_timing_from_durations(nanoseconds(0), user, encode)};
  });
}

BodyResult<VectorResetWork> run_vector_reset_blocking(VectorResetCall call) {
  return with_interpreter<VectorResetWork>("reset", call.target, [&](PyObject* env) -> PyResult<VectorResetWork> {
    // The number of seeds decides the form: none leaves the keyword out, {5} gives seed=5, and {5,
    // 6} gives seed=[5, 6].
    PyResult<PyRef> seed = PyRef();
    if (call.seeds.size() == 1) {
      // A failure here is not checked at once; reset_keywords below returns it.
      seed = seed_object(call.seeds.front());
    } else if (call.seeds.size() > 1) {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return py_error();
      for (const std::uint64_t each : call.seeds) {
        auto item = seed_object(each);
        // The list adds a reference of its own, so `item` is released at the end of each turn.
        if (!item || PyList_Append(list.get(), item->get()) != 0) return py_error();
      }
      seed = std::move(list);
    }
    auto kwargs = reset_keywords(std::move(seed), call.options);
    if (!kwargs) return py_error();
    PhaseTimer call_timer = PhaseTimer::start(call.target.profiler, "server.reset.python_call");
    auto returned = call_reset(env, kwargs->get());
    if (!returned) return py_error();
    const nanoseconds user = phase_timer_finish(std::move(call_timer), 0);
    // Unlike the single reset, this one passes the lane count.
    auto result = reset_result_from_py(returned->get(), *call.observation_space, call.num_envs);
    if (!result) return py_error();
    PhaseTimer encode_timer = PhaseTimer::start(call.target.profiler, "server.reset.encode_obs");
    auto observations =
        py_batch_to_values(result->observation.get(), *call.observation_space, call.num_envs, call.native_values);
    if (!observations) return py_error();
    const std::uint64_t observation_bytes = total_nbytes(*observations);
    const nanoseconds encode = phase_timer_finish(std::move(encode_timer), observation_bytes);
    auto infos = infos_unless_none(result->info.get());
    if (!infos) return py_error();
    return VectorResetWork{std::move(*observations), std::move(*infos), observation_bytes,
                           wire::join_timing_from_durations(nanoseconds(0), user, encode)};
  });
}

BodyResult<RenderWork> run_render_blocking(EnvCallTarget target, std::optional<std::size_t> lane) {
  return with_interpreter<RenderWork>("render", target, [&](PyObject* env) -> PyResult<RenderWork> {
    auto render = lookup_attr(env, interned<"render">());
    // Two levels are told apart: a lookup that raised is a failure, while an environment without a
    // render attribute succeeds with no frame.
    if (!render) return py_error();
    if (!*render) return RenderWork{};
    PhaseTimer call_timer = PhaseTimer::start(target.profiler, "server.render.python_call");
    // The lane is not passed to Python. The environment renders whatever it does by itself, and
    // the lane is picked from the result afterwards.
    PyRef rendered = PyRef::steal(parking_on_exit([&] { return PyObject_CallNoArgs(render->get()); }));
    if (!rendered) return py_error();
    const nanoseconds user = phase_timer_finish(std::move(call_timer), 0);
    PhaseTimer encode_timer = PhaseTimer::start(target.profiler, "server.render.encode_frame");
    // Without a lane the result is taken whole, even if it is a tuple. Picking the lane counts
    // towards the encode phase.
    auto frame = lane ? lane_frame(rendered.get(), *lane) : PyResult<PyRef>(std::move(rendered));
    if (!frame) return py_error();
    auto png = frame_to_png(frame->get());
    if (!png) return py_error();
    // An empty optional is a valid outcome without a frame and is recorded with 0 bytes; a failed
    // conversion has already returned above.
    const std::uint64_t bytes = *png ? (*png)->size() : 0;
    const nanoseconds encode = phase_timer_finish(std::move(encode_timer), bytes);
    return RenderWork{std::move(*png), wire::join_timing_from_durations(nanoseconds(0), user, encode)};
  });
}

BodyResult<void> run_close_blocking(EnvCallTarget target) {
  // with_interpreter moves a value out of the body's result, which a void result does not have, so
  // an empty placeholder type is used and dropped at the end.
  auto closed = with_interpreter<std::monostate>("close", target, [&](PyObject* env) -> PyResult<std::monostate> {
    PhaseTimer call_timer = PhaseTimer::start(target.profiler, "server.close.python_call");
    auto returned = call_method(env, interned<"close">());
    if (!returned) return py_error();
    // The duration is ignored because close returns no timing record; the call still finishes the
    // phase.
    phase_timer_finish(std::move(call_timer), 0);
    return std::monostate{};
  });
  if (!closed) return std::unexpected(std::move(closed.error()));
  return {};
}

}  // namespace tavrel::python
