// The ServeOptions class's constructor, getters and type spec.
#include <array>
#include <new>
#include <string>

#include <fmt/format.h>

#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/instance_check.h"
#include "python/core/py_entry.h"
#include "python/server/serve_options_object.h"

namespace tavrel::python {
namespace {

PyObject* g_serve_options_type = nullptr;

// The order matters: entry 0 is the flag, and entries 1 to 3 line up with the three timeouts,
// which options_new_body reads and names in its errors as index i + 1.
constexpr std::array<KeywordParam, 4> kOptionsKeywords{{{"allow_remote_shutdown", false},
                                                        {"idle_timeout_seconds", false},
                                                        {"drain_timeout_seconds", false},
                                                        {"close_timeout_seconds", false}}};
constexpr Signature kOptionsSignature{"ServeOptions.__new__", {}, 0, kOptionsKeywords};

// Converts and checks every argument before allocating, so no error path has a half-built object
// to release. The passes run over all timeouts in turn, so a failed conversion of the last one is
// reported before a negative first one.
PyObject* options_new_body(PyTypeObject* type, const BoundArgs& args) {
  bool allow = false;
  // Only a null entry keeps the default; None is not filtered out here as it is for the timeouts.
  if (PyObject* given = args[0]) {
    auto flag = convert_param(given, "allow_remote_shutdown", convert_bool);
    if (!flag) return nullptr;
    allow = *flag;
  }
  std::array<std::optional<double>, 3> seconds;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    PyObject* given = args.unless_none(i + 1);
    if (given == nullptr) continue;
    auto value = convert_param(given, kOptionsKeywords[i + 1].name, convert_float);
    if (!value) return nullptr;
    seconds[i] = *value;
  }
  // NaN gets through, since every comparison with it is false; the next pass refuses it.
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    if (seconds[i] && *seconds[i] <= 0.0) {
      raise(PyExc_ValueError, fmt::format("{} must be positive", kOptionsKeywords[i + 1].name));
      return nullptr;
    }
  }
  std::array<std::optional<SecondsDuration>, 3> durations;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    if (!seconds[i]) continue;
    // With negatives already gone, nullopt here means NaN, positive infinity or at least 2^64
    // seconds.
    durations[i] = seconds_duration_from(*seconds[i]);
    if (!durations[i]) {
      raise(PyExc_ValueError, fmt::format("{} must be a finite number of seconds", kOptionsKeywords[i + 1].name));
      return nullptr;
    }
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<PyServeOptionsObject*>(self);
  // tp_alloc returns zeroed memory and runs no C++ constructor, so each member is started with
  // placement new. A member added to the struct needs a line here and, unless trivially
  // destructible, one in options_dealloc.
  new (&object->options) wire::ServeOptions();
  new (&object->idle_timeout) std::optional<SecondsDuration>(durations[0]);
  new (&object->drain_timeout) std::optional<SecondsDuration>(durations[1]);
  new (&object->close_timeout) std::optional<SecondsDuration>(durations[2]);
  object->options.allow_remote_shutdown = allow;
  // Gives the server's form of a timeout. For 1e10 seconds the options hold the largest nanosecond
  // count, while the getter still returns 10000000000.0 from the pair kept beside them. An unset
  // timeout stays unset and does not become zero.
  auto as_ns = [](const std::optional<SecondsDuration>& d) -> std::optional<std::chrono::nanoseconds> {
    if (!d) return std::nullopt;
    return d->as_nanoseconds();
  };
  object->options.idle_timeout_seconds = as_ns(durations[0]);
  object->options.drain_timeout_seconds = as_ns(durations[1]);
  object->options.close_timeout_seconds = as_ns(durations[2]);
  return self;
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kOptionsSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return options_new_body(type, bound); });
}

// Ends by hand the members that options_new_body started by hand, since Python knows nothing of
// them. This has to come before free_heap_instance takes the instance.
void options_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PyServeOptionsObject*>(self);
  object->options.~ServeOptions();
  using Held = std::optional<SecondsDuration>;
  object->idle_timeout.~Held();
  object->drain_timeout.~Held();
  object->close_timeout.~Held();
  free_heap_instance(self);
}

// The float is rebuilt from the rounded pair, so it carries nanosecond precision: 0.1 is held as 0
// s and 100,000,000 ns and read back as 0.1.
PyObject* duration_or_none(const std::optional<SecondsDuration>& duration) {
  if (!duration) Py_RETURN_NONE;
  return PyFloat_FromDouble(duration->as_float());
}

PyServeOptionsObject* options_of(PyObject* self) { return reinterpret_cast<PyServeOptionsObject*>(self); }

PyObject* get_allow_remote_shutdown(PyObject* self, void*) {
  return noargs_entry(nullptr, AccessMode::None,
                      [&]() -> PyObject* { return PyBool_FromLong(options_of(self)->options.allow_remote_shutdown); });
}
PyObject* get_idle_timeout(PyObject* self, void*) {
  return noargs_entry(nullptr, AccessMode::None, [&] { return duration_or_none(options_of(self)->idle_timeout); });
}
PyObject* get_drain_timeout(PyObject* self, void*) {
  return noargs_entry(nullptr, AccessMode::None, [&] { return duration_or_none(options_of(self)->drain_timeout); });
}
PyObject* get_close_timeout(PyObject* self, void*) {
  return noargs_entry(nullptr, AccessMode::None, [&] { return duration_or_none(options_of(self)->close_timeout); });
}

// The null setters make the attributes read-only: assigning to one raises AttributeError.
PyGetSetDef kOptionsGetters[] = {
    {"allow_remote_shutdown", get_allow_remote_shutdown, nullptr, nullptr, nullptr},
    {"idle_timeout_seconds", get_idle_timeout, nullptr, nullptr, nullptr},
    {"drain_timeout_seconds", get_drain_timeout, nullptr, nullptr, nullptr},
    {"close_timeout_seconds", get_close_timeout, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python takes the doc text before the "--" line as the signature shown by help() and inspect, so
// that layout has to stay.
PyType_Slot kOptionsSlots[] = {
    {Py_tp_doc, const_cast<char*>("ServeOptions(*, allow_remote_shutdown=False, idle_timeout_seconds=None, "
                                  "drain_timeout_seconds=None, close_timeout_seconds=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(options_dealloc)},
    {Py_tp_getset, kOptionsGetters},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class can't be subclassed from Python, and the immutable flag
// stops code from replacing its attributes.
PyType_Spec kOptionsSpec{
    "tavrel._tavrel.ServeOptions",
    sizeof(PyServeOptionsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kOptionsSlots,
};

}  // namespace

PyResult<PyTypeObject*> serve_options_type() {
  return type_from_spec_once(g_serve_options_type, kOptionsSpec, "ServeOptions");
}

PyResult<wire::ServeOptions> extract_serve_options(PyObject* object) {
  if (object == nullptr || object == Py_None) return wire::ServeOptions{};
  auto type = serve_options_type();
  if (!type) return py_error();
  const int is_instance = PyObject_IsInstance(object, reinterpret_cast<PyObject*>(*type));
  // A negative answer means the check itself raised, so that exception is passed on instead of a
  // type error.
  if (is_instance < 0) return py_error();
  if (is_instance == 0) return raise_not_an_instance(object, "ServeOptions");
  // Copies the record out, so the caller's options don't depend on the Python object staying
  // alive.
  return reinterpret_cast<PyServeOptionsObject*>(object)->options;
}

}  // namespace tavrel::python
