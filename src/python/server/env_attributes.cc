/*
 * Reads optional attributes of a Python environment and turns them into C++ values. The readers
 * share one lookup that folds a missing attribute and None into an empty reference, so absence
 * yields an empty optional or the disabled autoreset mode, while a failed lookup passes on as a
 * Python error. Text is type-checked before conversion, and a bad autoreset entry raises a
 * ValueError that quotes the value found.
 */
#include "python/server/env_attributes.h"

#include <fmt/format.h>

#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/core/py_text.h"
#include "python/values/meta_values.h"
#include "wire/contract_conversion.h"

namespace tavrel::python {
namespace {

// The attribute, or empty when it is missing (AttributeError) or None.
PyResult<PyRef> attribute_unless_none(PyObject* env, PyObject* name) {
  // There are two layers here: a failed result means a Python exception is set, while a successful
  // but empty reference means there is nothing to read.
  auto value = lookup_attr(env, name);
  if (!value) return py_error();
  if (*value && value->get() == Py_None) return PyRef();
  return value;
}

// "text" with quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // For example, a"b becomes "a\"b", so the end of the value stays clear inside an error
    // message.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kChoices = "a gymnasium AutoresetMode enum or one of \"NextStep\"/\"SameStep\"/\"Disabled\"";

}  // namespace

PyResult<std::optional<wire::InfoMap>> read_env_metadata(PyObject* env, const char* attribute) {
  PyRef name = PyRef::steal(PyUnicode_FromString(attribute));
  if (!name) return py_error();
  auto value = attribute_unless_none(env, name.get());
  if (!value) return py_error();
  if (!*value) return std::optional<wire::InfoMap>();
  auto map = py_dict_to_meta_map(value->get());
  if (!map) return py_error();
  return std::optional<wire::InfoMap>(std::move(*map));
}

PyResult<std::optional<std::string>> read_render_mode(PyObject* env) {
  auto value = attribute_unless_none(env, interned<"render_mode">());
  if (!value) return py_error();
  if (!*value) return std::optional<std::string>();
  if (!PyUnicode_Check(value->get())) return raise_not_an_instance(value->get(), "str");
  auto text = str_to_utf8(value->get());
  if (!text) return py_error();
  // The result owns its text, so it stays valid once `value` drops the Python string.
  return std::optional<std::string>(std::string(*text));
}

PyResult<std::int32_t> read_autoreset_mode(PyObject* env) {
  auto metadata = attribute_unless_none(env, interned<"metadata">());
  if (!metadata) return py_error();
  if (!*metadata) return wire::kAutoresetDisabled;
  // Goes through the item protocol, so `metadata` may be any object with `__getitem__`, not just a
  // dict.
  PyRef entry = PyRef::steal(PyObject_GetItem(metadata->get(), interned<"autoreset_mode">()));
  if (!entry) {
    // A pending exception must not survive a successful return, or the interpreter would report it
    // at an unrelated later call.
    PyErr_Clear();
    return wire::kAutoresetDisabled;
  }
  if (entry.get() == Py_None) {
    return raise(PyExc_ValueError,
                 fmt::format("metadata[\"autoreset_mode\"] is present but None; set it to {}, or omit the key "
                             "entirely to default to DISABLED",
                             kChoices));
  }
  auto member_value = lookup_attr(entry.get(), interned<"value">());
  if (!member_value) return py_error();
  // Borrowed from `member_value` or `entry`, which both live until the function returns. A plain
  // str has no `value` attribute and so stands for itself.
  PyObject* text = *member_value ? member_value->get() : entry.get();
  if (!PyUnicode_Check(text)) {
    // Shows the entry rather than its `value`: an entry of 3 gives "got 3".
    PyRef repr = PyRef::steal(PyObject_Repr(entry.get()));
    if (!repr) return py_error();
    auto repr_text = str_to_utf8(repr.get());
    if (!repr_text) return py_error();
    return raise(PyExc_ValueError, fmt::format("metadata[\"autoreset_mode\"] must be {}, got {}", kChoices, *repr_text));
  }
  auto mode = str_to_utf8(text);
  if (!mode) return py_error();
  // The match is exact, so "nextstep" or "NEXT_STEP" falls through to the last error.
  if (*mode == "NextStep") return wire::kAutoresetNextStep;
  if (*mode == "Disabled") return wire::kAutoresetDisabled;
  if (*mode == "SameStep") {
    return raise(PyExc_ValueError,
                 "SAME_STEP autoreset mode is not yet supported by the tavrel runtime; construct the environment "
                 "with NEXT_STEP or DISABLED autoreset");
  }
  return raise(PyExc_ValueError,
               fmt::format("unrecognized metadata[\"autoreset_mode\"] {}; expected {}", quoted(*mode), kChoices));
}

}  // namespace tavrel::python
