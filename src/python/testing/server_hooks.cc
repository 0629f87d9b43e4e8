// Hooks over the batched codec, the conversion of environment results and
// the blocking bodies, with specs and values as descriptions
// (spec_description.h) and Python environment objects.
#include <array>
#include <thread>

#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/server/blocking_calls.h"
#include "python/server/env_attributes.h"
#include "python/server/gym_results.h"
#include "python/server/render_frame.h"
#include "python/testing/hooks_module.h"
#include "python/testing/spec_description.h"
#include "python/values/batch_codec.h"
#include "python/values/meta_values.h"
#include "python/values/value_nbytes.h"
#include "wire/contract_conversion.h"

namespace tavrel::python::testing {
namespace {

// Bridges the two error conventions in these hooks: helpers hand back a PyResult, while CPython
// wants a new reference, or null with an exception set. On success the PyRef gives up its count,
// so the caller owns the object; on failure null leaves the pending exception untouched.
PyObject* released(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// Keeps the order of `values`, so index i of the list describes value i, and an empty vector gives
// an empty list. PyList_Append takes a reference of its own, which is why each description can be
// dropped at the end of its pass. An early return frees the partly filled list through PyRef.
PyResult<PyRef> described_list(const std::vector<spaces::ValueTree>& values) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const spaces::ValueTree& value : values) {
    auto described = value_to_description(value);
    if (!described || PyList_Append(list.get(), described->get()) != 0) return py_error();
  }
  return list;
}

// Reverse of described_list, with the first bad entry failing the whole call. The PySequence_Fast
// macros lend out items without adding a reference, so `owned` has to stay alive until the loop is
// over.
PyResult<std::vector<spaces::ValueTree>> values_from_list(PyObject* list) {
  auto items = sequence_items(list);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  std::vector<spaces::ValueTree> values;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    auto value = value_from_description(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return values;
}

// Py_True and Py_False are passed as borrowed objects because PyList_Append adds its own
// reference. An empty vector gives an empty list, not None.
PyResult<PyRef> bool_list(const std::vector<bool>& flags) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const bool flag : flags) {
    if (PyList_Append(list.get(), flag ? Py_True : Py_False) != 0) return py_error();
  }
  return list;
}

// split_batch(batch, spec, lanes, native_values=False)
constexpr std::array<std::string_view, 4> kSplitParams{"batch", "spec", "lanes", "native_values"};
// The 3 counts the leading parameters that must be given, so `native_values` may be left out; its
// slot, bound[3], is then null. The empty braces mean there are no keyword-only parameters.
constexpr Signature kSplitSignature{"split_batch", kSplitParams, 3, {}};

// Splits one batched Python value into one value per lane and returns their descriptions, so a
// test can compare lanes without touching the C++ trees. The spec is decoded first because
// py_batch_to_values reads the batch by it.
PyObject* hook_split_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kSplitSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto spec = spec_from_description(bound[1]);
                            auto lanes = convert_int64(bound[2]);
                            if (!spec || !lanes) return nullptr;
                            // An omitted argument is a null slot, which PyObject_IsTrue must not
                            // be given, hence the null test first.
                            const bool native = bound[3] != nullptr && PyObject_IsTrue(bound[3]) == 1;
                            auto values = py_batch_to_values(bound[0], *spec, static_cast<std::size_t>(*lanes), native);
                            if (!values) return nullptr;
                            // The result is a list in lane-value order, each entry a (kind,
                            // payload) pair as value_to_description builds it.
                            return released(described_list(*values));
                          });
}

// join_batch(values, spec, leaf="tensor"): leaf "tensor", "numpy" or "native".
constexpr std::array<std::string_view, 3> kJoinParams{"values", "spec", "leaf"};
constexpr Signature kJoinSignature{"join_batch", kJoinParams, 2, {}};

// Goes the other way from split_batch: a list of described values becomes one batched Python
// value, and that object is returned as it is, without being described again. What the leaves are
// made of depends on the function picked from `leaf`.
PyObject* hook_join_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kJoinSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto values = values_from_list(bound[0]);
                            auto spec = spec_from_description(bound[1]);
                            if (!values || !spec) return nullptr;
                            std::string leaf = "tensor";
                            // The default stays in place only when the argument is omitted. An
                            // explicit None reaches convert_str like any other object.
                            if (bound[2] != nullptr) {
                              auto given = convert_str(bound[2]);
                              if (!given) return nullptr;
                              leaf = *given;
                            }
                            // "tensor" has its own leaf function. Other names share the numpy one,
                            // whose flag is true for "native" alone: "numpy" passes false,
                            // "native" passes true.
                            const BatchLeafFn fn =
                                leaf == "tensor" ? tensor_batch_leaf_fn() : numpy_batch_leaf_fn(leaf == "native");
                            return released(batched_values_to_py(*values, *spec, fn));
                          });
}

// step_result(value, lanes=None): the step record as a tuple.
constexpr std::array<std::string_view, 2> kStepResultParams{"value", "lanes"};
constexpr Signature kStepResultSignature{"step_result", kStepResultParams, 1, {}};

// Has two result shapes, chosen by `lanes`. With a lane count the value is read as a vector step
// and rewards and flags come back as lists; without one it is read as a single step with a float
// reward and two bools. The field order is the same in both: observation, reward, terminated,
// truncated, info.
PyObject* hook_step_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kStepResultSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            // unless_none gives null for an omitted argument and for None alike,
                            // so step_result(value, None) takes the single-environment path below.
                            if (PyObject* lanes = bound.unless_none(1)) {
                              auto count = convert_int64(lanes);
                              if (!count) return nullptr;
                              auto read = vector_step_result_from_py(bound[0], static_cast<std::size_t>(*count));
                              if (!read) return nullptr;
                              PyRef rewards = PyRef::steal(PyList_New(0));
                              if (!rewards) return nullptr;
                              for (const double reward : read->rewards) {
                                // PyFloat_FromDouble returns a new reference and PyList_Append
                                // adds another, so `item` must release the first one on each pass
                                // or every reward would leak.
                                PyRef item = PyRef::steal(PyFloat_FromDouble(reward));
                                if (!item || PyList_Append(rewards.get(), item.get()) != 0) return nullptr;
                              }
                              auto terminated = bool_list(read->terminated);
                              auto truncated = bool_list(read->truncated);
                              if (!terminated || !truncated) return nullptr;
                              // The "O" format adds a reference for the tuple, so the PyRefs here
                              // may release theirs on return. Using "N" instead would hand over
                              // counts that the PyRefs still release.
                              return Py_BuildValue("(OOOOO)", read->observations.get(), rewards.get(),
                                                   terminated->get(), truncated->get(), read->infos.get());
                            }
                            auto read = step_result_from_py(bound[0]);
                            if (!read) return nullptr;
                            // "d" builds a new float from the double, while the flags are passed
                            // as the shared True and False objects, for which "O" takes the needed
                            // reference.
                            return Py_BuildValue("(OdOOO)", read->observation.get(), read->reward,
                                                 read->terminated ? Py_True : Py_False,
                                                 read->truncated ? Py_True : Py_False, read->info.get());
                          });
}

// reset_result(value, spec, lanes=None): (observation, info).
constexpr std::array<std::string_view, 3> kResetResultParams{"value", "spec", "lanes"};
constexpr Signature kResetResultSignature{"reset_result", kResetResultParams, 2, {}};

// Reads what an environment's reset returned and shows the two parts the reader found. The spec is
// required here, unlike in step_result, because reset_result_from_py takes it as an input.
PyObject* hook_reset_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kResetResultSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto spec = spec_from_description(bound[1]);
                            if (!spec) return nullptr;
                            // An empty optional stands for a single environment. That differs from
                            // a lane count of 1, which is passed on as a vector of one.
                            std::optional<std::size_t> lanes;
                            if (PyObject* given = bound.unless_none(2)) {
                              auto count = convert_int64(given);
                              if (!count) return nullptr;
                              lanes = static_cast<std::size_t>(*count);
                            }
                            auto read = reset_result_from_py(bound[0], *spec, lanes);
                            if (!read) return nullptr;
                            return Py_BuildValue("(OO)", read->observation.get(), read->info.get());
                          });
}

// Three outcomes have to stay apart: a failed conversion raises, a conversion that yields no image
// returns None, and an image returns bytes. The outer test covers failure and the inner one
// absence.
PyObject* hook_frame_to_png(PyObject*, PyObject* frame) {
  auto png = frame_to_png(frame);
  if (!png) return nullptr;
  if (!*png) Py_RETURN_NONE;
  // PyBytes_FromStringAndSize copies the buffer, so `png` may be destroyed on return. The explicit
  // size is needed because PNG data contains zero bytes.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*png)->data()), static_cast<Py_ssize_t>((*png)->size()));
}

// Reports the mode as a name instead of its wire number. Only kAutoresetNextStep maps to
// "NEXT_STEP"; every other value the reader returns is shown as "DISABLED".
PyObject* hook_read_autoreset_mode(PyObject*, PyObject* env) {
  auto mode = read_autoreset_mode(env);
  if (!mode) return nullptr;
  return PyUnicode_FromString(*mode == wire::kAutoresetNextStep ? "NEXT_STEP" : "DISABLED");
}

// Tells a failed read, which raises, from an environment without a render mode, which gives None.
// An empty string that was read as a mode would still come back as a string.
PyObject* hook_read_render_mode(PyObject*, PyObject* env) {
  auto mode = read_render_mode(env);
  if (!mode) return nullptr;
  if (!*mode) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize((*mode)->data(), static_cast<Py_ssize_t>((*mode)->size()));
}

// Passes the attribute through the wire map and back, so the caller sees what survives that
// conversion and not the environment's own dict. In `**map` the first star opens the result and
// the second the optional.
PyObject* hook_read_env_metadata(PyObject*, PyObject* env) {
  auto map = read_env_metadata(env, "metadata");
  if (!map) return nullptr;
  if (!*map) Py_RETURN_NONE;
  return released(meta_map_to_py(**map));
}

// ---- Bodies --------------------------------------------------------------------

PyResult<PyRef> timing_tuple(const wire::JoinTiming& timing) {
  // The order is decode, user, encode, in nanoseconds. Py_BuildValue takes C varargs and reads
  // exactly an unsigned long long for each "K", so the casts must stay even where the field type
  // happens to have the same width.
  PyObject* tuple = Py_BuildValue("(KKK)", static_cast<unsigned long long>(timing.decode_ns),
                                  static_cast<unsigned long long>(timing.user_ns),
                                  static_cast<unsigned long long>(timing.encode_ns));
  if (tuple == nullptr) return py_error();
  return PyRef::steal(tuple);
}

// Turns the profiler's totals into name -> (count, bytes). Two recordings of 100 and 50 bytes
// under one name would show as (2, 150). run_env_body calls it after the worker is joined, when
// the body has finished recording.
PyResult<PyRef> phases_dict(PhaseProfiler& profiler) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (const auto& [name, stats] : profiler_phases(profiler)) {
    PyRef entry = PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(stats.count),
                                             static_cast<unsigned long long>(stats.total_bytes)));
    if (!entry || PyDict_SetItemString(dict.get(), name.c_str(), entry.get()) != 0) return py_error();
  }
  return dict;
}

// No infos at all becomes None. A map that is present goes through the converter even when it is
// empty, so the two cases are kept apart at this point.
PyResult<PyRef> infos_object(const std::optional<wire::InfoMap>& infos) {
  if (!infos) return PyRef::borrow(Py_None);
  return meta_map_to_py(*infos);
}

// Runs `body` on a thread of its own with the lock released, as a worker would.
template <class Work>
BodyResult<Work> on_worker(std::function<BodyResult<Work>()> body) {
  // Starts empty because the value is made on the other thread; the optional spares Work from
  // having to be default-constructible.
  std::optional<BodyResult<Work>> outcome;
  {
    // A body that takes the lock on the worker would wait forever if this thread kept it during
    // join. The inner block ends the release before the result is moved out, so the caller is
    // holding the lock again when it starts building Python objects.
    GilRelease unlocked;
    std::thread worker([&] { outcome.emplace(body()); });
    // The lambda refers to `outcome` and `body` on this stack, so the thread must end before they
    // do. Joining also makes the worker's write visible here and guarantees that `outcome` is
    // filled.
    worker.join();
  }
  return std::move(*outcome);
}

// A failure inside a body is data for the test, not an exception: its text goes under "error" and
// the dict is still returned. A null `error` adds no key, so a caller can test for its presence.
PyResult<PyRef> body_outcome(PyObject* dict, const std::string* error) {
  if (error != nullptr) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(error->data(), static_cast<Py_ssize_t>(error->size())));
    if (!text || PyDict_SetItemString(dict, "error", text.get()) != 0) return py_error();
  }
  // borrow takes a count of its own, which the returned PyRef needs because the caller's `out`
  // releases another one when it goes out of scope.
  return PyRef::borrow(dict);
}

// Accepts the builder's result directly, so calls can be chained with ||. The chain stops at the
// first failure, which means later builders do not run with an exception pending. The dict adds
// its own reference, and `value` drops its one on return.
bool set_entry(PyObject* dict, const char* key, PyResult<PyRef> value) {
  return value && PyDict_SetItemString(dict, key, value->get()) == 0;
}

// run_env_body(op, env, *, action=None, actions=None, action_space=None,
// observation_space=None, native_values=False, num_envs=1, seed=None,
// seeds=None, options=None): the body's record as a dict, its phases
// (name -> (count, bytes)) and "error" for a failure.
constexpr std::array<std::string_view, 2> kBodyParams{"op", "env"};
// Keyword slots follow the two positional ones, so an entry at position p is read as bound[2 + p]:
// "action" is bound[2], "num_envs" at 5 is bound[7] and "options" at 8 is bound[10]. Reordering
// this list means changing the numbers in run_env_body too.
constexpr std::array<KeywordParam, 9> kBodyKeywords{{{"action"},
                                                     {"actions"},
                                                     {"action_space"},
                                                     {"observation_space"},
                                                     {"native_values"},
                                                     {"num_envs"},
                                                     {"seed"},
                                                     {"seeds"},
                                                     {"options"}}};
constexpr Signature kBodySignature{"run_env_body", kBodyParams, 2, kBodyKeywords};

// Runs one blocking body as a server worker would and reports what it did. Arguments are converted
// first, under the lock; `op` then picks the call record to fill, on_worker runs the body, and its
// fields are copied into a dict. Bad arguments and failed conversions raise, while a failure of
// the body itself is stored under "error".
PyResult<PyRef> run_env_body(const BoundArgs& bound) {
  auto op = convert_str(bound[0]);
  if (!op) return py_error();
  // Shared, because the target carries one handle into the body while this function keeps another
  // to read the phases after the target has been moved away.
  auto profiler = std::make_shared<PhaseProfiler>("env_server", true);
  EnvCallTarget target{PyRef::borrow(bound[1]), profiler};
  // An omitted space becomes a default SpaceSpec and not an error, since some bodies use one space
  // or none. The indices are those of the bound arguments: 4 for the action space, 5 for the
  // observation space.
  auto spec_at = [&](std::size_t i) -> PyResult<spaces::SpaceSpec> {
    if (bound.unless_none(i) == nullptr) return spaces::SpaceSpec{};
    return spec_from_description(bound[i]);
  };
  auto action_space = spec_at(4);
  auto observation_space = spec_at(5);
  if (!action_space || !observation_space) return py_error();
  const bool native = bound.unless_none(6) != nullptr && PyObject_IsTrue(bound[6]) == 1;
  std::size_t num_envs = 1;
  if (PyObject* given = bound.unless_none(7)) {
    auto count = convert_int64(given);
    if (!count) return py_error();
    num_envs = static_cast<std::size_t>(*count);
  }
  // Stays empty when no options were given, so the body can tell that from an empty dict, which
  // arrives as an empty map.
  std::optional<wire::InfoMap> options;
  if (PyObject* given = bound.unless_none(10)) {
    auto map = py_dict_to_meta_map(given);
    if (!map) return py_error();
    options = std::move(*map);
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return py_error();
  // A plain view for the helpers; `out` keeps the ownership and must outlive every use of it.
  PyObject* dict = out.get();
  const std::string* error = nullptr;
  std::string failure;
  // Copies the message into `failure`, because `work` belongs to a single branch and is gone by
  // the time body_outcome reads the text through `error`.
  auto fail = [&](std::string text) {
    failure = std::move(text);
    error = &failure;
  };
  if (*op == "step") {
    // Moving `target` is fine in each branch because just one of them runs. The action starts
    // empty with a size of 0, and both stay so when no action is given.
    StepCall call{std::move(target), std::nullopt, std::make_shared<const spaces::SpaceSpec>(*action_space),
                  std::make_shared<const spaces::SpaceSpec>(*observation_space), 0, native};
    if (PyObject* action = bound.unless_none(2)) {
      auto value = value_from_description(action);
      if (!value) return py_error();
      // The backend measures the action before handing it to the worker.
      call.action_bytes = value_nbytes(*value);
      // Must come after the size is taken, because the move may leave `value` without its
      // contents.
      call.action = std::move(*value);
    }
    auto work = on_worker<StepWork>([&] { return run_step_blocking(std::move(call)); });
    // Failure does not return here. Control goes on to the phases below, so the dict of a failed
    // body holds both "phases" and "error", but none of the record's fields.
    if (!work) {
      fail(work.error());
    } else if (!set_entry(dict, "observation", value_to_description(work->observation)) ||
               !set_entry(dict, "reward", PyRef::steal(PyFloat_FromDouble(work->reward))) ||
               !set_entry(dict, "terminated", PyRef::borrow(work->terminated ? Py_True : Py_False)) ||
               !set_entry(dict, "truncated", PyRef::borrow(work->truncated ? Py_True : Py_False)) ||
               !set_entry(dict, "infos", infos_object(work->infos)) || !set_entry(dict, "timing", timing_tuple(work->timing))) {
      return py_error();
    }
  } else if (*op == "vector_step") {
    // Omitted actions are treated as an empty list: the default-made result holds an empty vector
    // and passes the check below.
    auto actions = bound.unless_none(3) ? values_from_list(bound[3]) : PyResult<std::vector<spaces::ValueTree>>();
    if (!actions) return py_error();
    // The lane count comes from `num_envs`, not from the length of `actions`: with three actions
    // and no num_envs it is still 1. Unlike a single step, the call carries no action size; the
    // body reports one, shown as "action_bytes".
    VectorStepCall call{std::move(target), std::move(*actions), std::make_shared<const spaces::SpaceSpec>(*action_space),
                  std::make_shared<const spaces::SpaceSpec>(*observation_space), num_envs, native};
    auto work = on_worker<VectorStepWork>([&] { return run_vector_step_blocking(std::move(call)); });
    if (!work) {
      fail(work.error());
    } else if (!set_entry(dict, "observations", described_list(work->observations)) ||
               !set_entry(dict, "terminated", bool_list(work->terminated)) ||
               !set_entry(dict, "truncated", bool_list(work->truncated)) ||
               !set_entry(dict, "infos", infos_object(work->infos)) ||
               !set_entry(dict, "action_bytes", PyRef::steal(PyLong_FromUnsignedLongLong(work->action_bytes))) ||
               !set_entry(dict, "observation_bytes",
                          PyRef::steal(PyLong_FromUnsignedLongLong(work->observation_bytes))) ||
               !set_entry(dict, "timing", timing_tuple(work->timing))) {
      return py_error();
    }
  } else if (*op == "reset" || *op == "vector_reset") {
    // Both seed arguments are converted for either reset, so a malformed one raises even if the
    // chosen body does not take it. "reset" then uses `seed` and "vector_reset" uses `seeds`.
    std::vector<std::uint64_t> seeds;
    if (PyObject* given = bound.unless_none(9)) {
      auto items = sequence_items(given);
      if (!items) return py_error();
      PyRef owned = PyRef::steal(*items);
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
        const unsigned long long seed = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(owned.get(), i));
        // The return value cannot signal failure, because the error value is the largest 64-bit
        // number and that is also a valid seed. 18446744073709551615 therefore passes, while -1
        // sets OverflowError and is caught here.
        if (PyErr_Occurred()) return py_error();
        seeds.push_back(seed);
      }
    }
    // Empty means that no seed was given, which is different from a seed of 0.
    std::optional<std::uint64_t> seed;
    if (PyObject* given = bound.unless_none(8)) {
      const unsigned long long value = PyLong_AsUnsignedLongLong(given);
      if (PyErr_Occurred()) return py_error();
      seed = value;
    }
    if (*op == "reset") {
      ResetCall call{std::move(target), seed, std::move(options),
                   std::make_shared<const spaces::SpaceSpec>(*observation_space), native};
      auto work = on_worker<ResetWork>([&] { return run_reset_blocking(std::move(call)); });
      if (!work) {
        fail(work.error());
      } else if (!set_entry(dict, "observation", value_to_description(work->observation)) ||
                 !set_entry(dict, "infos", infos_object(work->infos)) ||
                 !set_entry(dict, "timing", timing_tuple(work->timing))) {
        return py_error();
      }
    } else {
      // Omitted seeds arrive as an empty vector, since this record has no optional around them as
      // the single reset has around its seed.
      VectorResetCall call{std::move(target), std::move(seeds), std::move(options),
                   std::make_shared<const spaces::SpaceSpec>(*observation_space), num_envs,
                           native};
      auto work = on_worker<VectorResetWork>([&] { return run_vector_reset_blocking(std::move(call)); });
      if (!work) {
        fail(work.error());
      } else if (!set_entry(dict, "observations", described_list(work->observations)) ||
                 !set_entry(dict, "infos", infos_object(work->infos)) ||
                 !set_entry(dict, "timing", timing_tuple(work->timing))) {
        return py_error();
      }
    }
  } else if (*op == "render") {
    auto work = on_worker<RenderWork>([&] { return run_render_blocking(std::move(target)); });
    if (!work) {
      fail(work.error());
    } else {
      // A body that succeeds without a frame still gets a "frame" key, holding None. A frame is
      // copied into a bytes object, so `work` need not outlive it.
      PyRef frame = work->frame ? PyRef::steal(PyBytes_FromStringAndSize(
                                      reinterpret_cast<const char*>(work->frame->data()),
                                      static_cast<Py_ssize_t>(work->frame->size())))
                                : PyRef::borrow(Py_None);
      if (!set_entry(dict, "frame", std::move(frame)) || !set_entry(dict, "timing", timing_tuple(work->timing))) {
        return py_error();
      }
    }
  } else if (*op == "close") {
    // on_worker hands back a result with a value in it, and closing has none to give, so success
    // is stood for by std::monostate. The lambda needs its return type spelled out because its two
    // returns have different types.
    auto work = on_worker<std::monostate>([&]() -> BodyResult<std::monostate> {
      auto closed = run_close_blocking(std::move(target));
      if (!closed) return std::unexpected(closed.error());
      return std::monostate{};
    });
    if (!work) fail(work.error());
  } else {
    // Reached after the shared arguments were converted, so a bad space or option is reported
    // before an unknown name. No thread has been started at this point.
    return raise(PyExc_ValueError, "unknown body " + *op);
  }
  // Done for failed bodies as well, so a test can see which phases were recorded before the
  // failure.
  if (!set_entry(dict, "phases", phases_dict(*profiler))) return py_error();
  return body_outcome(dict, error);
}

PyObject* hook_run_env_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kBodySignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* { return released(run_env_body(bound)); });
}

// Matches the (args, nargs, kwnames) form of the hooks that go through vectorcall_entry. The
// METH_O hooks take a single object and must not be given these flags.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each text starts with the signature followed by "--" and a blank line, the form from which
// CPython derives __text_signature__. A parameter change has to be made in three places: here, in
// the name array and in the bound indices. The table has no null entry at its end, so its length
// must travel with it.
PyMethodDef kServerHooks[] = {
    {"split_batch", as_py_cfunction<hook_split_batch>(), kFast, "split_batch(batch, spec, lanes, native_values=False)\n--\n\n"},
    {"join_batch", as_py_cfunction<hook_join_batch>(), kFast, "join_batch(values, spec, leaf='tensor')\n--\n\n"},
    {"step_result", as_py_cfunction<hook_step_result>(), kFast, "step_result(value, lanes=None)\n--\n\n"},
    {"reset_result", as_py_cfunction<hook_reset_result>(), kFast, "reset_result(value, spec, lanes=None)\n--\n\n"},
    {"frame_to_png", hook_frame_to_png, METH_O, "frame_to_png(frame)\n--\n\n"},
    {"read_autoreset_mode", hook_read_autoreset_mode, METH_O, "read_autoreset_mode(env)\n--\n\n"},
    {"read_render_mode", hook_read_render_mode, METH_O, "read_render_mode(env)\n--\n\n"},
    {"read_env_metadata", hook_read_env_metadata, METH_O, "read_env_metadata(env)\n--\n\n"},
    {"run_env_body", as_py_cfunction<hook_run_env_body>(), kFast,
     "run_env_body(op, env, *, action=None, actions=None, action_space=None, observation_space=None, "
     "native_values=False, num_envs=1, seed=None, seeds=None, options=None)\n--\n\n"},
};

}  // namespace

// The span views the static table, so it stays valid for the life of the program and carries the
// entry count.
std::span<PyMethodDef> server_hook_definitions() { return kServerHooks; }

}  // namespace tavrel::python::testing
