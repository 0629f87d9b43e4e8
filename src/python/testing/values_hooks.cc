// Hooks over the value codec and the metadata conversion, with specs and
// values given as descriptions (spec_description.h).
#include <array>

#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/testing/hooks_module.h"
#include "python/testing/spec_description.h"
#include "python/values/adapter_values.h"
#include "python/values/meta_values.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"

namespace tavrel::python::testing {
namespace {

// A parameter that was left out arrives as null and counts as false; a given one must pass
// convert_bool, and its error is reported under `name`. The outer result tells failure from a
// false flag, so callers test it before they dereference it.
PyResult<bool> optional_flag(PyObject* value, std::string_view name) {
  if (value == nullptr) return false;
  return convert_param(value, name, convert_bool);
}

// encode_value(value, spec, native_values=False): py_to_value, described.
constexpr std::array<std::string_view, 3> kEncodeParams{"value", "spec", "native_values"};
// Two parameters are required; native_values may be missing and then goes through optional_flag as
// null.
constexpr Signature kEncodeSignature{"encode_value", kEncodeParams, 2, {}};

// Runs the codec from Python object to value tree and returns the tree as a description, so a test
// can compare plain tuples instead of C++ values.
PyObject* hook_encode_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kEncodeSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto spec = convert_param(bound[1], "spec", spec_from_description);
                            if (!spec) return nullptr;
                            auto native = optional_flag(bound[2], "native_values");
                            if (!native) return nullptr;
                            // The value is passed as the caller gave it, without convert_param,
                            // because it is the input that the codec itself has to judge. The spec
                            // must be ready first, since the codec reads the value against it.
                            auto value = py_to_value(bound[0], *spec, *native);
                            if (!value) return nullptr;
                            auto described = value_to_description(*value);
                            return described ? described->release() : nullptr;
                          });
}

// decode_value(value, spec, leaf="tensor"): value_to_py with the tensor leaf,
// or the NumPy-or-Tensor leaf with native_values False ("numpy") or True
// ("native").
constexpr std::array<std::string_view, 3> kDecodeParams{"value", "spec", "leaf"};
// Only leaf may be left out; a null bound[2] keeps the "tensor" default set in the hook.
constexpr Signature kDecodeSignature{"decode_value", kDecodeParams, 2, {}};

// The opposite direction of encode_value: here the value comes in as a description and leaves as
// the real Python object. The value is converted before the spec, so when both descriptions are
// bad the error of the value is the one raised.
PyObject* hook_decode_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kDecodeSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto value = convert_param(bound[0], "value", value_from_description);
                            if (!value) return nullptr;
                            auto spec = convert_param(bound[1], "spec", spec_from_description);
                            if (!spec) return nullptr;
                            std::string leaf = "tensor";
                            if (bound[2] != nullptr) {
                              auto given = convert_param(bound[2], "leaf", convert_str);
                              if (!given) return nullptr;
                              leaf = *given;
                            }
                            // Each branch below either assigns fn or returns, so value_to_py never
                            // gets the default-constructed function.
                            ArrayLeafFn fn;
                            if (leaf == "tensor") {
                              fn = tensor_leaf_fn();
                            } else if (leaf == "numpy" || leaf == "native") {
                              fn = numpy_or_tensor_leaf_fn(leaf == "native");
                            } else {
                              // The names are matched exactly, so "Tensor" or an empty string ends
                              // here. Both descriptions have been converted by then, and their
                              // errors come first.
                              raise(PyExc_ValueError, "leaf must be tensor, numpy or native");
                              return nullptr;
                            }
                            auto object = value_to_py(*value, *spec, fn);
                            return object ? object->release() : nullptr;
                          });
}

// meta_roundtrip(dict): py_dict_to_meta_map, then meta_map_to_py.
PyObject* hook_meta_roundtrip(PyObject*, PyObject* object) {
  // Either half may fail, and its Python error is passed on as it is; the way back runs only on a
  // map that was fully converted.
  auto map = py_dict_to_meta_map(object);
  if (!map) return nullptr;
  auto back = meta_map_to_py(*map);
  return back ? back->release() : nullptr;
}

// meta_value_roundtrip(value): py_to_meta_value, then meta_value_to_py.
PyObject* hook_meta_value_roundtrip(PyObject*, PyObject* object) {
  // The same two steps for a single value, without a dict around it.
  auto value = py_to_meta_value(object);
  if (!value) return nullptr;
  auto back = meta_value_to_py(*value);
  return back ? back->release() : nullptr;
}

// adapter_value_roundtrip(value): py_to_adapter_value, then adapter_value_to_py.
PyObject* hook_adapter_value_roundtrip(PyObject*, PyObject* object) {
  // The result need not equal the input, because the adapter value keeps less than Python does:
  // True comes back as 1.0, and the tuple (1, 2) as the list [1.0, 2.0].
  auto value = py_to_adapter_value(object);
  if (!value) return nullptr;
  auto back = adapter_value_to_py(*value);
  return back ? back->release() : nullptr;
}

// The three round trips are METH_O and receive their one argument directly, so they take no
// keywords and need no Signature. The other two have optional parameters and go through
// vectorcall_entry.
PyMethodDef kValuesHooks[] = {
    {"encode_value", as_py_cfunction<hook_encode_value>(), METH_FASTCALL | METH_KEYWORDS,
     "encode_value(value, spec, native_values=False)\n--\n\n"},
    {"decode_value", as_py_cfunction<hook_decode_value>(), METH_FASTCALL | METH_KEYWORDS,
     "decode_value(value, spec, leaf='tensor')\n--\n\n"},
    {"meta_roundtrip", hook_meta_roundtrip, METH_O, "meta_roundtrip(value)\n--\n\n"},
    {"meta_value_roundtrip", hook_meta_value_roundtrip, METH_O, "meta_value_roundtrip(value)\n--\n\n"},
    {"adapter_value_roundtrip", hook_adapter_value_roundtrip, METH_O, "adapter_value_roundtrip(value)\n--\n\n"},
};

}  // namespace

// The span points at a table with static storage. That matters because CPython function objects
// keep a pointer to their PyMethodDef instead of a copy.
std::span<PyMethodDef> values_hook_definitions() { return kValuesHooks; }

}  // namespace tavrel::python::testing
