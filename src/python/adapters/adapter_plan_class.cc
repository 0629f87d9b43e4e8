// The AdapterPlan class's entries and type spec.
#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "adapters/action_apply.h"
#include "adapters/custom_input_provider.h"
#include "adapters/observation_apply.h"
#include "python/adapters/adapter_plan_object.h"
#include "python/adapters/advisory_object.h"
#include "python/core/class_slot.h"
#include "python/core/instance_check.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/values/adapter_values.h"

namespace tavrel::python {
namespace {

// Shared shell of the methods without arguments: runs `body` inside noargs_entry and gives the
// caller its own reference. Null means `body` has already set the Python error.
template <class Body>
PyObject* plan_entry(Body body) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    PyResult<PyRef> result = body();
    return result ? result->release() : nullptr;
  });
}

// The reference is good only while `self` is alive. `self` must be an AdapterPlan, since
// adapter_plan_of casts without checking.
const adapters::AdapterPlan& plan_of(PyObject* self) { return *adapter_plan_of(self)->plan; }

// A path step is either a map key, which becomes a str, or a position in a list, which becomes an
// int. The path to the second camera of a "cams" list would read ["cams", 1].
PyResult<PyRef> segment_to_py(const adapters::NodePathSegment& segment) {
  if (const auto* key = std::get_if<std::string>(&segment)) return str_from_utf8(*key);
  PyObject* index = PyLong_FromSize_t(std::get<std::size_t>(segment));
  if (index == nullptr) return py_error();
  return PyRef::steal(index);
}

// Builds one `(segments, transform)` tuple, with the path as a list.
PyResult<PyRef> custom_input_pair(const std::vector<adapters::NodePathSegment>& segments,
                                  std::string_view transform) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(segments.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto item = segment_to_py(segments[i]);
    if (!item) return py_error();
    // PyList_SET_ITEM takes over the released reference and does not check the index, so the list
    // must have been made with exactly this many slots. If a later item fails, the list is freed
    // with some slots still null, which CPython allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  auto name = str_from_utf8(transform);
  if (!name) return py_error();
  // PyTuple_Pack takes its own references, so `list` and `name` release theirs as usual.
  PyObject* pair = PyTuple_Pack(2, list.get(), name->get());
  if (pair == nullptr) return py_error();
  return PyRef::steal(pair);
}

// Keeps the order in which collect_custom_inputs returns the pairs. A plan without custom inputs
// gives an empty list, not None.
PyResult<PyRef> custom_inputs_list(const adapters::AdapterPlan& plan) {
  const auto holes = adapters::collect_custom_inputs(plan);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(holes.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < holes.size(); ++i) {
    auto pair = custom_input_pair(holes[i].first, holes[i].second);
    if (!pair) return py_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair->release());
  }
  return list;
}

// Makes a new list on each call, so a caller that changes it does not change the strings it was
// made from.
PyResult<PyRef> text_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto item = str_from_utf8(texts[i]);
    if (!item) return py_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// Binary search works only because referenced_keys is in ascending order; with unsorted keys, a
// key the plan does read could be missed and its value silently dropped. std::less<> compares the
// view with the stored strings directly, without building a string for each lookup.
bool plan_reads_key(const PyAdapterPlanObject& plan, std::string_view key) {
  return std::ranges::binary_search(plan.referenced_keys, key, std::less<>{});
}

// The observation map of the keys the plan reads. Every key must be a str,
// read or not; a value under a key the plan does not read is never looked at.
PyResult<adapters::ObservationMap> read_observation_map(const PyAdapterPlanObject& plan, PyObject* raw_obs) {
  // Dict subclasses pass this check; other mapping types are refused.
  if (!PyDict_Check(raw_obs)) return raise_not_an_instance(raw_obs, "dict");
  adapters::ObservationMap map;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(raw_obs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) return raise_not_an_instance(key, "str");
    auto text = str_to_utf8(key);
    if (!text) return py_error();
    // Skipping before the conversion keeps an unread value from costing time or raising an error.
    // With referenced keys {"cam", "state"}, a dict holding "cam" and "debug" converts only "cam",
    // whatever object "debug" holds. The absent "state" raises nothing here; the map just has no
    // entry for it.
    if (!plan_reads_key(plan, *text)) continue;
    // The dict's own references may go while the value converts; hold both.
    PyRef held_key = PyRef::borrow(key);
    // The pointers from PyDict_Next are borrowed from the dict, so this reference is what keeps
    // the value alive during its conversion.
    PyRef held_value = PyRef::borrow(value);
    std::string name(*text);
    auto converted = py_to_adapter_value(held_value.get());
    if (!converted) return py_error();
    // Should two entries carry the same text, the later one wins.
    map.insert_or_assign(std::move(name), std::move(*converted));
  }
  return map;
}

// Converts the needed part of the observation, applies the plan and converts the result back.
// Conversion failures keep the Python error they set, while a failure of the plan itself becomes a
// ValueError carrying the core's text.
PyResult<PyRef> plan_transform_obs_body(PyObject* self, PyObject* raw_obs) {
  const PyAdapterPlanObject& plan = *adapter_plan_of(self);
  auto map = read_observation_map(plan, raw_obs);
  if (!map) return py_error();
  // One constant provider serves all calls.
  static const adapters::NoCustomInputProvider no_custom_inputs;
  auto payload = adapters::apply_obs(*plan.plan, *map, no_custom_inputs);
  if (!payload) return raise(PyExc_ValueError, payload.error());
  return adapter_value_to_py(*payload);
}

// Unlike an observation, the action is converted whole before the plan sees it. The core returns a
// bare tensor, which is wrapped as a Value so that it goes back through the same conversion as an
// observation result.
PyResult<PyRef> plan_transform_action_body(PyObject* self, PyObject* raw_action) {
  auto action = py_to_adapter_value(raw_action);
  if (!action) return py_error();
  auto env_action = adapters::apply_action(plan_of(self), *action);
  if (!env_action) return raise(PyExc_ValueError, env_action.error());
  return adapter_value_to_py(adapters::Value::tensor(std::move(*env_action)));
}

PyObject* plan_describe(PyObject* self, PyObject*) {
  return plan_entry([&] { return str_from_utf8(adapters::describe_with_dropped(plan_of(self))); });
}

PyObject* plan_advisories(PyObject* self, PyObject*) {
  return plan_entry([&] { return advisory_list(adapters::collect_advisories(plan_of(self))); });
}

// Reads the list stored when the object was made, so the plan is not walked again.
PyObject* plan_referenced_obs_keys(PyObject* self, PyObject*) {
  return plan_entry([&] { return text_list(adapter_plan_of(self)->referenced_keys); });
}

PyObject* plan_custom_inputs(PyObject* self, PyObject*) {
  return plan_entry([&] { return custom_inputs_list(plan_of(self)); });
}

constexpr std::array<std::string_view, 1> kTransformObsParams{"raw_obs"};
// The 1 is the number of required arguments. The signature refers to the parameter array, which is
// why both are constants at namespace scope.
constexpr Signature kTransformObsSignature{"AdapterPlan.transform_obs", kTransformObsParams, 1, {}};

// `self` is captured from outside, as BoundArgs holds only the arguments of the signature.
PyObject* plan_transform_obs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kTransformObsSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) -> PyObject* {
                            auto result = plan_transform_obs_body(self, bound[0]);
                            return result ? result->release() : nullptr;
                          });
}

constexpr std::array<std::string_view, 1> kTransformActionParams{"raw_action"};
constexpr Signature kTransformActionSignature{"AdapterPlan.transform_action", kTransformActionParams, 1, {}};

PyObject* plan_transform_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kTransformActionSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) -> PyObject* {
                            auto result = plan_transform_action_body(self, bound[0]);
                            return result ? result->release() : nullptr;
                          });
}

// Ends the two C++ members by hand, because CPython frees raw memory and runs no destructors.
// Their memory belongs to the object, so free_heap_instance has to come last. The plan itself goes
// away only if no other shared_ptr still holds it.
void plan_dealloc(PyObject* self) {
  auto* object = adapter_plan_of(self);
  object->referenced_keys.~vector();
  object->plan.~shared_ptr();
  free_heap_instance(self);
}

// The type keeps pointers into this table, so it must live as long as the process. The null row at
// the end is how CPython finds where it stops.
PyMethodDef kPlanMethods[] = {
    {"describe", plan_describe, METH_NOARGS,
     "describe($self)\n--\n\nHuman-readable summary of the resolved transformations."},
    {"advisories", plan_advisories, METH_NOARGS,
     "advisories($self)\n--\n\n"
     "Per-env data-loss / fabrication notes (zero-filled camera, aspect crop):\n"
     "the \"warn\" subset of `describe`, empty when nothing noteworthy happened.\n"
     "Each note carries a severity tier (`\"info\"` / `\"caution\"`)."},
    {"referenced_obs_keys", plan_referenced_obs_keys, METH_NOARGS,
     "referenced_obs_keys($self)\n--\n\nThe top-level observation keys this adapter reads."},
    {"custom_inputs", plan_custom_inputs, METH_NOARGS,
     "custom_inputs($self)\n--\n\n`(segments, transform)` pairs for custom-input holes, plan order."},
    {"transform_obs", as_py_cfunction<plan_transform_obs>(), METH_FASTCALL | METH_KEYWORDS,
     "transform_obs($self, raw_obs)\n--\n\n"
     "Apply the observation plans to a canonical value-tree observation map.\n\n"
     "Only the keys the plan reads are converted; custom inputs are left out of\n"
     "the result for the caller to fill."},
    {"transform_action", as_py_cfunction<plan_transform_action>(), METH_FASTCALL | METH_KEYWORDS,
     "transform_action($self, raw_action)\n--\n\n"
     "Apply the action plan to a canonical value-tree model action."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kPlanSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(plan_dealloc)},
    {Py_tp_methods, kPlanMethods},
    {Py_tp_doc, const_cast<char*>("A resolved adapter plan handle backed by the `tavrel-adapters` core.")},
    {0, nullptr},
};

// Blocking instantiation matters because the members are built only in py_adapter_plan_new; an
// instance made from Python would hold a null plan, which plan_of would dereference. Leaving out
// the base-type flag prevents subclassing. The object holds no Python references, so it needs no
// garbage collector support.
PyType_Spec kPlanSpec{
    "tavrel._tavrel.AdapterPlan",
    sizeof(PyAdapterPlanObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kPlanSlots,
};

}  // namespace

PyType_Spec& adapter_plan_type_spec() { return kPlanSpec; }

}  // namespace tavrel::python
