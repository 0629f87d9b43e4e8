// Hooks over the operations of the Python environment backends, run on a
// runtime of their own, each giving its outcome with the phases, the timing
// record and the log records it left:
//   backend_*  a stand-in record over a Python environment object (any lane
//              count and vector-API flag, so the single-environment guard
//              can be reached) driven through the operations themselves;
//   served_*   a wrapped environment (wrap_single_env / wrap_vector_env)
//              driven as the service drives it, through env::VectorEnv.
#include <array>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/log_capture.h"
#include "base/runtime.h"
#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/server/backend_operations.h"
#include "python/server/py_environment.h"
#include "python/testing/hooks_module.h"
#include "python/testing/spec_description.h"
#include "python/values/meta_values.h"

namespace tavrel::python::testing {
namespace {

// A capsule's pointer is handed out only for the name it was made with, so a capsule of the other
// kind passed to a hook raises instead of being cast to the wrong struct. Python keeps the name by
// pointer, which a literal's lifetime allows.
constexpr const char* kStandInCapsule = "tavrel._testing.BackendRecord";

// What the operations need of a record, owned here.
struct StandInBackend {
  // Null once the record is released, so `released` has to be checked before it is dereferenced.
  std::unique_ptr<base::Runtime> runtime;
  PyRef env;
  std::shared_ptr<const spaces::SpaceSpec> observation_space;
  std::shared_ptr<const spaces::SpaceSpec> action_space;
  std::uint64_t num_envs = 1;
  bool vector_api = false;
  bool native_values = false;
  spaces::ValidationPolicy policy = spaces::ValidationPolicy::Warn;
  std::set<env::WarnedKey> seen_warnings;
  std::shared_ptr<PhaseProfiler> profiler;
  wire::JoinTiming last_timing;
  // Set by the first release; both backend_release and the capsule's destructor come through the
  // same routine.
  bool released = false;

  // Gathers what the operations take as their record. env.get() is borrowed and the runtime is
  // dereferenced, so a view has to be made before the release and the record has to outlive the
  // operations using it.
  BackendView view() {
    return BackendView{*runtime,  env.get(),     observation_space, action_space,  num_envs,   vector_api,
                       native_values, policy, seen_warnings,     profiler,      last_timing};
  }
};

// The record's release: its runtime first (its blocking threads may be
// waiting for the lock), then the profiler's summary, then the environment.
void release_record_parts(StandInBackend& backend) {
  if (backend.released) return;
  // Set before the lock is given up below: another Python thread could run in that gap, and has to
  // find the record already released.
  backend.released = true;
  {
    GilRelease unlocked;
    backend.runtime.reset();
  }
  profiler_report(*backend.profiler);
  // The lock is held again here, as dropping a Python reference requires.
  backend.env.reset();
}

// Runs when Python frees the capsule. After an explicit backend_release the parts are gone already
// and the delete is what remains.
void release_stand_in(PyObject* capsule) {
  auto* backend = static_cast<StandInBackend*>(PyCapsule_GetPointer(capsule, kStandInCapsule));
  if (backend == nullptr) return;
  release_record_parts(*backend);
  delete backend;
}

// Hands the reference to CPython on success; on failure returns nullptr, with the exception
// already set by the body.
PyObject* released_ref(PyResult<PyRef> result) { return result ? result->release() : nullptr; }

// None and an omitted policy mean Warn. Names are matched exactly, so "warn" raises ValueError.
PyResult<spaces::ValidationPolicy> policy_named(PyObject* given) {
  if (given == nullptr || given == Py_None) return spaces::ValidationPolicy::Warn;
  auto name = convert_str(given);
  if (!name) return py_error();
  if (*name == "Warn") return spaces::ValidationPolicy::Warn;
  if (*name == "Strict") return spaces::ValidationPolicy::Strict;
  if (*name == "Off") return spaces::ValidationPolicy::Off;
  return raise(PyExc_ValueError, "unknown policy " + *name);
}

// backend_record(env, observation_space, action_space, num_envs=1, *,
// vector_api=False, native_values=False, policy="Warn", profiling=True)
constexpr std::array<std::string_view, 4> kRecordParams{"env", "observation_space", "action_space", "num_envs"};
constexpr std::array<KeywordParam, 4> kRecordKeywords{{{"vector_api"}, {"native_values"}, {"policy"}, {"profiling"}}};
// Three of the four positional names are required. Slots run on into the keywords, so num_envs is
// bound[3], vector_api bound[4] and profiling bound[7].
constexpr Signature kRecordSignature{"backend_record", kRecordParams, 3, kRecordKeywords};

PyResult<PyRef> backend_record(const BoundArgs& bound) {
  auto observation_space = spec_from_description(bound[1]);
  auto action_space = spec_from_description(bound[2]);
  if (!observation_space || !action_space) return py_error();
  auto policy = policy_named(bound[6]);
  if (!policy) return py_error();
  auto backend = std::make_unique<StandInBackend>();
  if (PyObject* lanes = bound.unless_none(3)) {
    auto count = convert_int64(lanes);
    if (!count) return py_error();
    backend->num_envs = static_cast<std::uint64_t>(*count);
  }
  // Omitted and None read as false for the two flags here, while profiling below reads them as
  // true.
  backend->vector_api = bound.unless_none(4) != nullptr && PyObject_IsTrue(bound[4]) == 1;
  backend->native_values = bound.unless_none(5) != nullptr && PyObject_IsTrue(bound[5]) == 1;
  const bool profiling = bound.unless_none(7) == nullptr || PyObject_IsTrue(bound[7]) == 1;
  // The record takes its own reference, since the argument is borrowed for the length of this call
  // and the capsule lives on.
  backend->env = PyRef::borrow(bound[0]);
  backend->observation_space = std::make_shared<const spaces::SpaceSpec>(std::move(*observation_space));
  backend->action_space = std::make_shared<const spaces::SpaceSpec>(std::move(*action_space));
  backend->policy = *policy;
  backend->profiler = std::make_shared<PhaseProfiler>("env_server", profiling);
  auto runtime = base::Runtime::create(base::RuntimeOptions{"tavrel-hook", 2, 2});
  if (!runtime) return raise(PyExc_RuntimeError, runtime.error().message());
  backend->runtime = std::move(*runtime);
  // Ownership changes hands in two steps: the unique_ptr keeps the record until the capsule
  // exists, and release() then leaves it to release_stand_in. Letting go earlier would leak the
  // record on failure; not letting go would delete it twice.
  PyObject* capsule = PyCapsule_New(backend.get(), kStandInCapsule, release_stand_in);
  if (capsule == nullptr) return py_error();
  backend.release();
  return PyRef::steal(capsule);
}

PyObject* hook_backend_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kRecordSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* { return released_ref(backend_record(bound)); });
}

// ---- Outcomes as Python objects ---------------------------------------------------

PyResult<PyRef> text_object(std::string_view text) {
  // The length is passed, so the view needs no terminator and may contain null characters. Text
  // that is not valid UTF-8 gives an exception.
  PyObject* object = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

// Takes the result unopened so that callers can build the value in the argument and chain calls
// with ||: the first failure stops the chain with its exception set. PyDict_SetItemString adds a
// reference of its own, and `value` drops its own on return.
bool put(PyObject* dict, const char* key, PyResult<PyRef> value) {
  return value && PyDict_SetItemString(dict, key, value->get()) == 0;
}

// None means the operation gave no infos; an empty map still goes through the conversion, so a
// test can tell the two apart.
PyResult<PyRef> infos_or_none(const std::optional<wire::InfoMap>& infos) {
  if (!infos) return PyRef::borrow(Py_None);
  return meta_map_to_py(*infos);
}

// Keeps the order of `values`. PyList_Append adds its own reference, so each description is
// dropped here once it is in the list. A failure part way discards the whole list.
PyResult<PyRef> description_list(const std::vector<spaces::ValueTree>& values) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const spaces::ValueTree& value : values) {
    auto described = value_to_description(value);
    if (!described || PyList_Append(list.get(), described->get()) != 0) return py_error();
  }
  return list;
}

PyResult<PyRef> float_list(const std::vector<double>& values) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const double value : values) {
    PyRef item = PyRef::steal(PyFloat_FromDouble(value));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return py_error();
  }
  return list;
}

// vector<bool> yields its bits by value. Py_True and Py_False are passed borrowed, which
// PyList_Append allows as it takes its own reference.
PyResult<PyRef> flag_list(const std::vector<bool>& values) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const bool value : values) {
    if (PyList_Append(list.get(), value ? Py_True : Py_False) != 0) return py_error();
  }
  return list;
}

PyResult<PyRef> bool_object(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

// A missing frame is None and a frame of zero bytes is an empty bytes object. The data is copied,
// so the result does not depend on the frame's lifetime.
PyResult<PyRef> frame_object(const env::RenderFrame& frame) {
  if (!frame) return PyRef::borrow(Py_None);
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame->data()),
                                              static_cast<Py_ssize_t>(frame->size()));
  if (bytes == nullptr) return py_error();
  return PyRef::steal(bytes);
}

// The success value of each operation as a dict (or None, a list, bytes).
PyResult<PyRef> value_object(const env::SingleStep& step) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  // "observation" is present in the dict even when the step has none, with None as its value.
  PyResult<PyRef> observation = step.observation ? value_to_description(*step.observation) : PyRef::borrow(Py_None);
  if (!put(dict.get(), "observation", std::move(observation)) ||
      !put(dict.get(), "reward", PyRef::steal(PyFloat_FromDouble(step.reward))) ||
      !put(dict.get(), "terminated", bool_object(step.terminated)) ||
      !put(dict.get(), "truncated", bool_object(step.truncated)) || !put(dict.get(), "infos", infos_or_none(step.info))) {
    return py_error();
  }
  return dict;
}

PyResult<PyRef> value_object(const env::SingleReset& reset) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  PyResult<PyRef> observation = reset.observation ? value_to_description(*reset.observation) : PyRef::borrow(Py_None);
  if (!put(dict.get(), "observation", std::move(observation)) || !put(dict.get(), "infos", infos_or_none(reset.info))) {
    return py_error();
  }
  return dict;
}

// Here the observations, rewards and flags become parallel lists in the order the step holds them,
// while the infos stay one mapping.
PyResult<PyRef> value_object(const env::VectorStep& step) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  if (!put(dict.get(), "observations", description_list(step.observations)) ||
      !put(dict.get(), "rewards", float_list(step.rewards)) || !put(dict.get(), "terminated", flag_list(step.terminated)) ||
      !put(dict.get(), "truncated", flag_list(step.truncated)) || !put(dict.get(), "infos", infos_or_none(step.infos))) {
    return py_error();
  }
  return dict;
}

PyResult<PyRef> value_object(const env::VectorReset& reset) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  if (!put(dict.get(), "observations", description_list(reset.observations)) ||
      !put(dict.get(), "infos", infos_or_none(reset.infos))) {
    return py_error();
  }
  return dict;
}

PyResult<PyRef> value_object(const env::RenderFrame& frame) { return frame_object(frame); }

// Shows just how many episode records came back, one None for each: three records give [None,
// None, None].
PyResult<PyRef> value_object(const std::vector<env::EpisodeRecord>& episodes) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return py_error();
  PyRef owned = PyRef::steal(list);
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (PyList_Append(list, Py_None) != 0) return py_error();
  }
  return owned;
}

const char* space_error_kind_name(spaces::SpaceErrorKind kind) {
  switch (kind) {
    case spaces::SpaceErrorKind::InvalidSpace:
      return "invalid_space";
    case spaces::SpaceErrorKind::InvalidValue:
      return "invalid_value";
    case spaces::SpaceErrorKind::Runtime:
      return "runtime";
  }
  // Reached for a value outside the enum. The switch has no default, which lets a compiler warn
  // when an enumerator is added and not named here.
  return "?";
}

// Field names become keys, so a name that occurred twice would keep its last text.
PyResult<PyRef> fields_dict(const base::log::CapturedFields& fields) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (const auto& [name, text] : fields) {
    if (!put(dict.get(), name.c_str(), text_object(text))) return py_error();
  }
  return dict;
}

// [(name, target, fields)] of the spans, [(target, message, spans)] of the events.
PyResult<PyRef> spans_list(const base::log::LogCapture& capture) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const base::log::CapturedSpan& span : capture.spans()) {
    auto fields = fields_dict(span.fields);
    if (!fields) return py_error();
    // s# takes a pointer and a Py_ssize_t length, hence the casts, and O adds the tuple's own
    // reference to the dict.
    PyRef entry = PyRef::steal(Py_BuildValue("(s#s#O)", span.name.data(), static_cast<Py_ssize_t>(span.name.size()),
                                             span.target.data(), static_cast<Py_ssize_t>(span.target.size()),
                                             fields->get()));
    if (!entry || PyList_Append(list.get(), entry.get()) != 0) return py_error();
  }
  return list;
}

PyResult<PyRef> events_list(const base::log::LogCapture& capture) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const base::log::CapturedEvent& event : capture.events()) {
    PyRef spans = PyRef::steal(PyList_New(0));
    if (!spans) return py_error();
    for (const std::string& span : event.spans) {
      auto name = text_object(span);
      if (!name || PyList_Append(spans.get(), name->get()) != 0) return py_error();
    }
    PyRef entry = PyRef::steal(Py_BuildValue("(s#s#O)", event.target.data(),
                                             static_cast<Py_ssize_t>(event.target.size()), event.message.data(),
                                             static_cast<Py_ssize_t>(event.message.size()), spans.get()));
    if (!entry || PyList_Append(list.get(), entry.get()) != 0) return py_error();
  }
  return list;
}

// Maps a phase name to (count, total_bytes). The casts match K, which reads an unsigned long long
// from the variable arguments.
PyResult<PyRef> phases_of(PhaseProfiler& profiler) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  for (const auto& [name, stats] : profiler_phases(profiler)) {
    PyRef entry = PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(stats.count),
                                             static_cast<unsigned long long>(stats.total_bytes)));
    if (!entry || PyDict_SetItemString(dict.get(), name.c_str(), entry.get()) != 0) return py_error();
  }
  return dict;
}

// The order is decode, user, encode, in nanoseconds.
PyResult<PyRef> timing_of(const wire::JoinTiming& timing) {
  PyObject* tuple = Py_BuildValue("(KKK)", static_cast<unsigned long long>(timing.decode_ns),
                                  static_cast<unsigned long long>(timing.user_ns),
                                  static_cast<unsigned long long>(timing.encode_ns));
  if (tuple == nullptr) return py_error();
  return PyRef::steal(tuple);
}

// Runs one operation to its end on `runtime` with the lock released, and
// gives its outcome: {"value": ...} or {"error": (kind, text)}, with the
// "spans" and "events" it logged. With `log_filter` that filter is active
// during the run and only what it passes is captured.
template <class T>
PyResult<PyRef> run_operation(base::Runtime& runtime, asio::awaitable<env::BackendResult<T>> operation,
                              const std::optional<std::string>& log_filter) {
  std::optional<base::log::Filter> previous;
  if (log_filter) {
    // The saved filter also serves as the flag for the restore below: it stays empty when no
    // filter was asked for.
    previous = base::log::active_filter();
    base::log::set_filter(base::log::Filter::parse(*log_filter));
  }
  // The capture starts after the filter is in place and before the operation runs. Without a
  // filter it takes records of all levels.
  base::log::LogCapture capture(log_filter ? base::log::LogCapture::Levels::Filtered
                                           : base::log::LogCapture::Levels::All);
  // Two kinds of failure are nested here. The outer RuntimeError means the runtime could not run
  // the operation to its end; the inner result is the operation's own success or SpaceError. The
  // optional exists so the value can be made inside the block below.
  std::optional<std::expected<env::BackendResult<T>, base::RuntimeError>> outcome;
  {
    // The operation may call into Python from the runtime's threads, which need the lock for that.
    // Waiting in block_on with the lock held would leave both sides stuck.
    GilRelease unlocked;
    outcome.emplace(runtime.block_on(std::move(operation)));
  }
  // Restored before the first return that follows, so a failed run does not leave its filter
  // active for later calls.
  if (previous) base::log::set_filter(std::move(*previous));
  // A runtime failure is raised, whereas an operation's own error is data for the test and goes
  // into the dict under "error".
  if (!*outcome) return raise(PyExc_RuntimeError, outcome->error().message());
  env::BackendResult<T>& result = **outcome;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  if (result) {
    PyResult<PyRef> value = [&]() -> PyResult<PyRef> {
      // With T void there is nothing to dereference, so the other branch has to be dropped at
      // compile time. A plain `if` would not compile.
      if constexpr (std::is_void_v<T>) {
        return PyRef::borrow(Py_None);
      } else {
        return value_object(*result);
      }
    }();
    if (!put(dict.get(), "value", std::move(value))) return py_error();
  } else {
    const spaces::SpaceError& error = result.error();
    PyRef pair = PyRef::steal(Py_BuildValue("(ss#)", space_error_kind_name(error.kind), error.text.data(),
                                            static_cast<Py_ssize_t>(error.text.size())));
    if (!put(dict.get(), "error", std::move(pair))) return py_error();
  }
  if (!put(dict.get(), "spans", spans_list(capture)) || !put(dict.get(), "events", events_list(capture))) {
    return py_error();
  }
  return dict;
}

PyResult<std::vector<spaces::ValueTree>> described_values(PyObject* list) {
  auto items = sequence_items(list);
  if (!items) return py_error();
  // `owned` has to live through the loop, because the items read from it are borrowed.
  PyRef owned = PyRef::steal(*items);
  std::vector<spaces::ValueTree> values;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    auto value = value_from_description(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return values;
}

// An omitted or None argument gives an empty vector, the same as an empty sequence.
PyResult<std::vector<std::uint64_t>> seed_list(PyObject* given) {
  std::vector<std::uint64_t> seeds;
  if (given == nullptr || given == Py_None) return seeds;
  auto items = sequence_items(given);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    const unsigned long long seed = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(owned.get(), i));
    // PyLong_AsUnsignedLongLong returns the largest 64-bit value on failure, which is also a valid
    // seed, so the error indicator decides. 2**64 - 1 passes; -1 raises OverflowError.
    if (PyErr_Occurred()) return py_error();
    seeds.push_back(seed);
  }
  return seeds;
}

// The optional arguments of one operation, as the hooks read them.
struct OperationArguments {
  std::string op;
  std::optional<spaces::ValueTree> action;
  std::vector<spaces::ValueTree> actions;
  // Optional so that a seed of 0 differs from no seed.
  std::optional<std::uint64_t> seed;
  std::vector<std::uint64_t> seeds;
  std::optional<wire::InfoMap> options;
  std::optional<std::uint32_t> env_index;
  std::optional<std::string> log_filter;
};

// Positional op, then the keyword-only arguments in this order.
constexpr std::array<KeywordParam, 7> kOperationKeywords{
    {{"action"}, {"actions"}, {"seed"}, {"seeds"}, {"options"}, {"env_index"}, {"log_filter"}}};

// `first` is the slot of op, and the keywords follow it in the order of kOperationKeywords.
// backend_call passes 1, so op is bound[1], action bound[2] and log_filter bound[8]. Reordering
// the keywords means changing the offsets below.
PyResult<OperationArguments> operation_arguments(const BoundArgs& bound, std::size_t first) {
  OperationArguments arguments;
  auto op = convert_str(bound[first]);
  if (!op) return py_error();
  arguments.op = std::move(*op);
  if (PyObject* given = bound.unless_none(first + 1)) {
    auto value = value_from_description(given);
    if (!value) return py_error();
    arguments.action = std::move(*value);
  }
  if (PyObject* given = bound.unless_none(first + 2)) {
    auto values = described_values(given);
    if (!values) return py_error();
    arguments.actions = std::move(*values);
  }
  if (PyObject* given = bound.unless_none(first + 3)) {
    const unsigned long long seed = PyLong_AsUnsignedLongLong(given);
    if (PyErr_Occurred()) return py_error();
    arguments.seed = seed;
  }
  // No test here, as seed_list takes the null for an omitted argument itself.
  auto seeds = seed_list(bound.unless_none(first + 4));
  if (!seeds) return py_error();
  arguments.seeds = std::move(*seeds);
  if (PyObject* given = bound.unless_none(first + 5)) {
    auto map = py_dict_to_meta_map(given);
    if (!map) return py_error();
    arguments.options = std::move(*map);
  }
  if (PyObject* given = bound.unless_none(first + 6)) {
    auto index = convert_int64(given);
    if (!index) return py_error();
    arguments.env_index = static_cast<std::uint32_t>(*index);
  }
  if (PyObject* given = bound.unless_none(first + 7)) {
    auto filter = convert_str(given);
    if (!filter) return py_error();
    arguments.log_filter = std::move(*filter);
  }
  return arguments;
}

// Adds the record's phases and timing record to an outcome.
PyResult<PyRef> with_record_state(PyResult<PyRef> outcome, PhaseProfiler& profiler, const wire::JoinTiming& timing) {
  // A raised failure passes through untouched. An operation that reported its own error is still a
  // dict here, so it gets phases and timing as well.
  if (!outcome) return outcome;
  if (!put(outcome->get(), "phases", phases_of(profiler)) || !put(outcome->get(), "timing", timing_of(timing))) {
    return py_error();
  }
  return outcome;
}

// backend_call(record, op, *, action=None, actions=None, seed=None,
// seeds=None, options=None, env_index=None, log_filter=None): op is "step",
// "reset", "render" or "close" of the single-environment backend, or the same
// prefixed "vector_" of the vectorized one.
constexpr std::array<std::string_view, 2> kCallParams{"record", "op"};
constexpr Signature kCallSignature{"backend_call", kCallParams, 2, kOperationKeywords};

PyResult<PyRef> backend_call(const BoundArgs& bound) {
  auto* backend = static_cast<StandInBackend*>(PyCapsule_GetPointer(bound[0], kStandInCapsule));
  if (backend == nullptr) return py_error();
  // The capsule outlives an explicit release, and the runtime pointer is null by then.
  if (backend->released) return raise(PyExc_RuntimeError, "the record was released");
  auto arguments = operation_arguments(bound, 1);
  if (!arguments) return py_error();
  OperationArguments& a = *arguments;
  base::Runtime& runtime = *backend->runtime;
  // The view is a local here so that it outlasts the operation, a coroutine that may refer to it;
  // run_operation blocks until that coroutine has ended.
  const BackendView view = backend->view();
  // The operations give different result types, so each branch makes its own run_operation and the
  // lambda reduces them to one type of outcome. Arguments can be moved because one branch runs.
  PyResult<PyRef> outcome = [&]() -> PyResult<PyRef> {
    if (a.op == "step") return run_operation(runtime, single_env_step(view, std::move(a.action)), a.log_filter);
    if (a.op == "reset") {
      return run_operation(runtime, single_env_reset(view, a.seed, std::move(a.options)), a.log_filter);
    }
    if (a.op == "render") return run_operation(runtime, single_env_render(view, a.env_index), a.log_filter);
    if (a.op == "close") return run_operation(runtime, single_env_close(view), a.log_filter);
    if (a.op == "vector_step") return run_operation(runtime, vector_env_step(view, std::move(a.actions)), a.log_filter);
    if (a.op == "vector_reset") {
      return run_operation(runtime, vector_env_reset(view, std::move(a.seeds), std::move(a.options)), a.log_filter);
    }
    if (a.op == "vector_render") return run_operation(runtime, vector_env_render(view, a.env_index), a.log_filter);
    if (a.op == "vector_close") return run_operation(runtime, vector_env_close(view), a.log_filter);
    return raise(PyExc_ValueError, "unknown operation " + a.op);
  }();
  // Read after the operation has ended, so what the operation wrote is included.
  return with_record_state(std::move(outcome), *backend->profiler, backend->last_timing);
}

PyObject* hook_backend_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kCallSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* { return released_ref(backend_call(bound)); });
}

// backend_release(record): releases the record now and gives the events
// logged meanwhile; later calls on it fail.
PyResult<PyRef> backend_release(PyObject* record) {
  auto* backend = static_cast<StandInBackend*>(PyCapsule_GetPointer(record, kStandInCapsule));
  if (backend == nullptr) return py_error();
  // Opened before the release, so that what the release logs is caught. A second call finds the
  // record released already and releases nothing more.
  base::log::LogCapture capture;
  release_record_parts(*backend);
  return events_list(capture);
}

PyObject* hook_backend_release(PyObject*, PyObject* record) { return released_ref(backend_release(record)); }

// ---- Served backends: wrap_single_env / wrap_vector_env behind the VectorEnv interface ----

constexpr const char* kServedCapsule = "tavrel._testing.ServedBackend";

// A wrapped environment as the service drives it: the single backend
// through its one-lane adaptation, the vector one as it is, bound to a
// runtime of its own.
struct ServedStandIn {
  std::unique_ptr<base::Runtime> runtime;
  // Null marks a released backend, which served_of tests for.
  std::unique_ptr<env::VectorEnv> backend;
  // Not owned: it points at the profiler of the backend's record and must not be used once the
  // backend is gone.
  PhaseProfiler* profiler = nullptr;
};

void release_served(ServedStandIn& served) {
  {
    GilRelease unlocked;
    served.runtime.reset();
  }
  // Goes last and with the lock held, since it may hold Python references. After a release on the
  // executor the pointer is already null and this does nothing.
  served.backend.reset();
}

void release_served_capsule(PyObject* capsule) {
  // Reads the capsule directly, not through served_of, which would refuse a released backend and
  // so leave the struct undeleted.
  auto* served = static_cast<ServedStandIn*>(PyCapsule_GetPointer(capsule, kServedCapsule));
  if (served == nullptr) return;
  release_served(*served);
  delete served;
}

ServedStandIn* served_of(PyObject* capsule) {
  auto* served = static_cast<ServedStandIn*>(PyCapsule_GetPointer(capsule, kServedCapsule));
  // A wrong object has already raised in PyCapsule_GetPointer, so both failures reach the caller
  // as null with an exception set.
  if (served != nullptr && !served->backend) {
    raise(PyExc_RuntimeError, "the backend was released");
    return nullptr;
  }
  return served;
}

// served_backend(env, vector=False, native_values=False)
constexpr std::array<std::string_view, 3> kServedParams{"env", "vector", "native_values"};
constexpr Signature kServedSignature{"served_backend", kServedParams, 1, {}};

PyResult<PyRef> served_backend(const BoundArgs& bound) {
  const bool vector = bound.unless_none(1) != nullptr && PyObject_IsTrue(bound[1]) == 1;
  const bool native = bound.unless_none(2) != nullptr && PyObject_IsTrue(bound[2]) == 1;
  auto runtime = base::Runtime::create(base::RuntimeOptions{"tavrel-hook", 2, 2});
  if (!runtime) return raise(PyExc_RuntimeError, runtime.error().message());
  auto served = std::make_unique<ServedStandIn>();
  served->runtime = std::move(*runtime);
  if (vector) {
    auto wrapped = wrap_vector_env(bound[0], native);
    if (!wrapped) return py_error();
    (*wrapped)->bind_runtime(*served->runtime);
    // Read while `wrapped` still has the backend: the move below empties `wrapped`. The object
    // itself stays where it is, so the raw pointer holds.
    served->profiler = (*wrapped)->record().profiler.get();
    served->backend = std::move(*wrapped);
  } else {
    auto wrapped = wrap_single_env(bound[0], native);
    if (!wrapped) return py_error();
    (*wrapped)->bind_runtime(*served->runtime);
    served->profiler = (*wrapped)->record().profiler.get();
    // SingleLaneEnv makes the one environment look like a vector of one lane, so served_call can
    // drive both kinds through the same interface.
    served->backend = std::make_unique<env::SingleLaneEnv>(std::move(*wrapped));
  }
  PyObject* capsule = PyCapsule_New(served.get(), kServedCapsule, release_served_capsule);
  if (capsule == nullptr) return py_error();
  served.release();
  return PyRef::steal(capsule);
}

PyObject* hook_served_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kServedSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* { return released_ref(served_backend(bound)); });
}

// None gives an empty list, which is passed on as it is; what it selects is up to the backend.
PyResult<std::vector<std::int32_t>> lane_list(PyObject* given) {
  std::vector<std::int32_t> lanes;
  if (given == nullptr || given == Py_None) return lanes;
  auto values = convert_int64_list(given);
  if (!values) return py_error();
  for (const std::int64_t lane : *values) lanes.push_back(static_cast<std::int32_t>(lane));
  return lanes;
}

// served_call(served, op, *, actions=None, seeds=None, options=None,
// env_index=None, env_indices=None, log_filter=None): op "reset",
// "reset_subset", "step", "render" or "close" of the VectorEnv interface.
constexpr std::array<KeywordParam, 6> kServedCallKeywords{
    {{"actions"}, {"seeds"}, {"options"}, {"env_index"}, {"env_indices"}, {"log_filter"}}};
constexpr Signature kServedCallSignature{"served_call", kCallParams, 2, kServedCallKeywords};

PyResult<PyRef> served_call(const BoundArgs& bound) {
  ServedStandIn* served = served_of(bound[0]);
  if (served == nullptr) return py_error();
  auto op = convert_str(bound[1]);
  if (!op) return py_error();
  // The slots after op follow kServedCallKeywords: actions is bound[2], seeds bound[3] and so on
  // to log_filter at bound[7].
  std::vector<spaces::ValueTree> actions;
  if (PyObject* given = bound.unless_none(2)) {
    auto values = described_values(given);
    if (!values) return py_error();
    actions = std::move(*values);
  }
  auto seeds = seed_list(bound.unless_none(3));
  if (!seeds) return py_error();
  std::optional<wire::InfoMap> options;
  if (PyObject* given = bound.unless_none(4)) {
    auto map = py_dict_to_meta_map(given);
    if (!map) return py_error();
    options = std::move(*map);
  }
  std::optional<std::uint32_t> env_index;
  if (PyObject* given = bound.unless_none(5)) {
    auto index = convert_int64(given);
    if (!index) return py_error();
    env_index = static_cast<std::uint32_t>(*index);
  }
  auto lanes = lane_list(bound.unless_none(6));
  if (!lanes) return py_error();
  std::optional<std::string> log_filter;
  if (PyObject* given = bound.unless_none(7)) {
    auto filter = convert_str(given);
    if (!filter) return py_error();
    log_filter = std::move(*filter);
  }
  env::VectorEnv& backend = *served->backend;
  base::Runtime& runtime = *served->runtime;
  PyResult<PyRef> outcome = [&]() -> PyResult<PyRef> {
    if (*op == "reset") {
      return run_operation(runtime, backend.reset(std::move(*seeds), std::move(options), std::move(*lanes), 0), log_filter);
    }
    if (*op == "reset_subset") {
      // The lanes come first here and third in reset.
      return run_operation(runtime, backend.reset_subset(std::move(*lanes), std::move(*seeds), std::move(options), 0),
                           log_filter);
    }
    if (*op == "step") return run_operation(runtime, backend.step(std::move(actions), 0), log_filter);
    if (*op == "render") return run_operation(runtime, backend.render(env_index, 0), log_filter);
    // The backend stays held after a close, until served_release is called or the capsule is
    // freed.
    if (*op == "close") return run_operation(runtime, backend.close(), log_filter);
    return raise(PyExc_ValueError, "unknown operation " + *op);
  }();
  return with_record_state(std::move(outcome), *served->profiler, backend.phase_timings());
}

PyObject* hook_served_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kServedCallSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* { return released_ref(served_call(bound)); });
}

// served_release(served, on_executor=False): releases the backend now (on
// an executor thread of its runtime, which holds no interpreter lock, when
// asked) and gives (events logged meanwhile, whether the releasing thread
// held the lock).
constexpr std::array<std::string_view, 2> kServedReleaseParams{"served", "on_executor"};
constexpr Signature kServedReleaseSignature{"served_release", kServedReleaseParams, 1, {}};

PyResult<PyRef> served_release(const BoundArgs& bound) {
  ServedStandIn* served = served_of(bound[0]);
  if (served == nullptr) return py_error();
  const bool on_executor = bound.unless_none(1) != nullptr && PyObject_IsTrue(bound[1]) == 1;
  base::log::LogCapture capture;
  // The default answers for the plain path, where this thread releases the backend and holds the
  // lock.
  bool held_lock = true;
  if (on_executor) {
    // Moved out here, so release_served below finds no backend and just stops the runtime.
    std::unique_ptr<env::VectorEnv> backend = std::move(served->backend);
    // The backend is a parameter, not a capture: a coroutine keeps its parameters in its own
    // frame, while captures would live in the lambda object.
    auto release = [](std::unique_ptr<env::VectorEnv> owned) -> asio::awaitable<bool> {
      // Destroyed here, on the thread running the coroutine, instead of when the frame is cleaned
      // up, which might be elsewhere.
      owned.reset();
      // Asked right after the destruction on the same thread; False in the result shows that the
      // release went without the lock.
      co_return PyGILState_Check() == 1;
    };
    std::optional<std::expected<bool, base::RuntimeError>> released;
    {
      // Releasing Python references elsewhere may need the lock, so this thread must not keep it
      // while it waits.
      GilRelease unlocked;
      released.emplace(served->runtime->block_on(release(std::move(backend))));
    }
    if (!*released) return raise(PyExc_RuntimeError, released->error().message());
    held_lock = **released;
  }
  release_served(*served);
  auto events = events_list(capture);
  if (!events) return py_error();
  PyObject* pair = Py_BuildValue("(OO)", events->get(), held_lock ? Py_True : Py_False);
  if (pair == nullptr) return py_error();
  return PyRef::steal(pair);
}

PyObject* hook_served_release(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kServedReleaseSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* { return released_ref(served_release(bound)); });
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The hooks with keywords share kFastKeywords; backend_release takes a single object and needs no
// argument binding. With no closing null row, the count comes from the span below.
PyMethodDef kBackendOperationHooks[] = {
    {"backend_record", as_py_cfunction<hook_backend_record>(), kFastKeywords,
     "backend_record(env, observation_space, action_space, num_envs=1, *, vector_api=False, native_values=False, "
     "policy='Warn', profiling=True)\n--\n\n"},
    {"backend_call", as_py_cfunction<hook_backend_call>(), kFastKeywords,
     "backend_call(record, op, *, action=None, actions=None, seed=None, seeds=None, options=None, env_index=None, "
     "log_filter=None)\n--\n\n"},
    {"backend_release", hook_backend_release, METH_O, "backend_release(record)\n--\n\n"},
    {"served_backend", as_py_cfunction<hook_served_backend>(), kFastKeywords,
     "served_backend(env, vector=False, native_values=False)\n--\n\n"},
    {"served_call", as_py_cfunction<hook_served_call>(), kFastKeywords,
     "served_call(served, op, *, actions=None, seeds=None, options=None, env_index=None, env_indices=None, "
     "log_filter=None)\n--\n\n"},
    {"served_release", as_py_cfunction<hook_served_release>(), kFastKeywords,
     "served_release(served, on_executor=False)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> backend_operation_hook_definitions() { return kBackendOperationHooks; }

}  // namespace tavrel::python::testing
