/*
 * Translates between plain Python data and the C++ space and value trees, so tests can write specs
 * as dicts and values as (kind, payload) pairs. Specs go one way, from dict to SpaceSpec; values
 * go both ways, and the two value functions use the same kind names and payload types. Containers
 * are handled by recursion, each member being a full description of its own. A failure at any
 * depth ends the whole conversion with a Python exception set, and no partial tree is returned.
 */
#include "python/testing/spec_description.h"

#include <string>

#include "python/core/arg_convert.h"
#include "python/core/py_text.h"
#include "python/tensor/tensor_object.h"

namespace tavrel::python::testing {
namespace {

using spaces::SpaceSpec;
using spaces::ValueTree;

// The entry, or null (no error) when absent or None.
PyObject* description_field(PyObject* description, const char* key) {
  // PyDict_GetItemString lends its reference, so the pointer is good only while the dict still
  // holds the entry. Folding None into null lets callers treat "not given" as one case; a caller
  // that must tell them apart has to ask the dict itself.
  PyObject* value = PyDict_GetItemString(description, key);
  return value == Py_None ? nullptr : value;
}

// The fallback covers absence only. An entry that is present but does not convert is an error and
// does not quietly turn into the fallback.
PyResult<std::int64_t> int_field(PyObject* description, const char* key, std::int64_t fallback) {
  PyObject* value = description_field(description, key);
  return value == nullptr ? fallback : convert_int64(value);
}

PyResult<double> float_field(PyObject* description, const char* key) { return convert_float(description_field(description, key)); }

// Builds the part of a spec that depends on its kind. `shape` is passed in because multi_discrete
// falls back on it, and the container kinds call spec_from_description for each member.
PyResult<spaces::SpaceKind> kind_from_description(PyObject* description, std::string_view kind,
                                                  const std::vector<std::int64_t>& shape) {
  if (kind == "box") {
    // Asks the dict directly because description_field would hide the difference between None and
    // absent. {"bounds": None} gives a box with no bounds set, no "low" gives explicitly unbounded
    // ones, and low=-1, high=1 gives uniform bounds from -1 to 1.
    if (PyDict_GetItemString(description, "bounds") == Py_None) return spaces::BoxKind{};
    if (description_field(description, "low") == nullptr) return spaces::BoxKind{spaces::UnboundedBounds{}};
    auto low = float_field(description, "low");
    if (!low) return py_error();
    auto high = float_field(description, "high");
    if (!high) return py_error();
    return spaces::BoxKind{spaces::UniformBounds{*low, *high}};
  }
  if (kind == "discrete") {
    // Missing numbers become 0, so {"kind": "discrete", "n": 5} has a start of 0. A missing "n" is
    // likewise taken as 0 and not refused.
    auto n = int_field(description, "n", 0);
    auto start = int_field(description, "start", 0);
    if (!n || !start) return py_error();
    return spaces::DiscreteKind{*n, *start};
  }
  if (kind == "multi_binary") return spaces::MultiBinaryKind{};
  if (kind == "multi_discrete") {
    PyObject* nvec = description_field(description, "nvec");
    // Without "nvec" the shape itself serves as the list of choices: shape [3, 4] gives 3 and 4. A
    // given "nvec" replaces that copy entirely.
    std::vector<std::int64_t> values = shape;
    if (nvec != nullptr) {
      auto given = convert_int64_list(nvec);
      if (!given) return py_error();
      values = std::move(*given);
    }
    // Taken as written (an all-zero start kept), so a test can hand on what
    // the conversions would have emptied.
    std::vector<std::int64_t> start;
    if (PyObject* given = description_field(description, "start")) {
      auto starts = convert_int64_list(given);
      if (!starts) return py_error();
      start = std::move(*starts);
    }
    return spaces::MultiDiscreteKind{std::move(values), std::move(start)};
  }
  if (kind == "text") {
    // Both lengths default to 0 and the charset to an empty string. No check is made that the
    // minimum is at most the maximum.
    auto min = int_field(description, "min_length", 0);
    auto max = int_field(description, "max_length", 0);
    if (!min || !max) return py_error();
    std::string charset;
    if (PyObject* given = description_field(description, "charset")) {
      auto text = convert_str(given);
      if (!text) return py_error();
      charset = std::move(*text);
    }
    return spaces::TextKind{std::move(charset), *min, *max};
  }
  if (kind == "dict") {
    // Names and specs live in two parallel vectors, so keys[i] belongs to spaces[i]. Both
    // conversions finish before either push, which keeps the vectors the same length. The order is
    // that of the Python dict, so it follows insertion.
    spaces::DictKind dict;
    PyObject* members = description_field(description, "spaces");
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    // PyDict_Next lends out key and member and keeps its place in `position`, so the dict must not
    // change size during the loop. Without "spaces" the loop is skipped and the result is an empty
    // dict space.
    while (members != nullptr && PyDict_Next(members, &position, &key, &member)) {
      auto name = convert_str(key);
      if (!name) return py_error();
      auto spec = spec_from_description(member);
      if (!spec) return py_error();
      dict.keys.push_back(std::move(*name));
      dict.spaces.push_back(std::move(*spec));
    }
    return dict;
  }
  if (kind == "tuple") {
    spaces::TupleKind tuple;
    PyObject* members = description_field(description, "spaces");
    // Members are read by position, and that order is the order of the tuple. Without "spaces" the
    // tuple is empty.
    for (Py_ssize_t i = 0; members != nullptr && i < PyList_Size(members); ++i) {
      auto spec = spec_from_description(PyList_GET_ITEM(members, i));
      if (!spec) return py_error();
      tuple.spaces.push_back(std::move(*spec));
    }
    return tuple;
  }
  return raise(PyExc_ValueError, "unknown spec kind in description: " + std::string(kind));
}

}  // namespace

PyResult<SpaceSpec> spec_from_description(PyObject* description) {
  if (!expect_dict(description)) return py_error();
  SpaceSpec spec;
  // Shape has to be read before the kind, because kind_from_description may use it in place of
  // "nvec".
  if (PyObject* shape = description_field(description, "shape")) {
    auto dims = convert_int64_list(shape);
    if (!dims) return py_error();
    spec.shape = std::move(*dims);
  }
  if (PyObject* dtype = description_field(description, "dtype")) {
    auto name = convert_str(dtype);
    if (!name) return py_error();
    spec.dtype = spaces::parse_dtype(*name);
  }
  PyObject* kind = description_field(description, "kind");
  // A description without a kind is accepted: the spec keeps its default kind together with
  // whatever shape and dtype were read. A test can build an unfinished spec this way.
  if (kind == nullptr) return spec;
  auto kind_name = convert_str(kind);
  if (!kind_name) return py_error();
  auto parsed = kind_from_description(description, *kind_name, spec.shape);
  if (!parsed) return py_error();
  spec.kind = std::move(*parsed);
  return spec;
}

PyResult<ValueTree> value_from_description(PyObject* description) {
  // Comes first because the PyTuple_GET_ITEM macros below check neither type nor size. A list of
  // two elements is refused as well; only a tuple counts as a pair.
  if (!PyTuple_Check(description) || PyTuple_GET_SIZE(description) != 2) {
    return raise(PyExc_TypeError, "a value description is a (kind, payload) pair");
  }
  auto kind = convert_str(PyTuple_GET_ITEM(description, 0));
  if (!kind) return py_error();
  PyObject* payload = PyTuple_GET_ITEM(description, 1);
  if (*kind == "box") {
    auto tensor = downcast_tensor(payload);
    if (!tensor) return py_error();
    return ValueTree::tensor((*tensor)->tensor);
  }
  if (*kind == "discrete") {
    auto number = convert_int64(payload);
    if (!number) return py_error();
    return ValueTree::discrete(*number);
  }
  if (*kind == "multi_binary") {
    if (!PyBytes_Check(payload)) return raise(PyExc_TypeError, "multi_binary payload must be bytes");
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload));
    // Copies exactly the bytes object's length, so zero bytes count as flags: b"\x01\x00\x01"
    // gives 1, 0, 1. The tree then no longer needs the payload.
    return ValueTree::multi_binary(std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(payload)));
  }
  if (*kind == "multi_discrete") {
    auto values = convert_int64_list(payload);
    if (!values) return py_error();
    return ValueTree::multi_discrete(std::move(*values));
  }
  if (*kind == "text") {
    auto text = convert_str(payload);
    if (!text) return py_error();
    return ValueTree::text(std::move(*text));
  }
  if (*kind == "dict") {
    // PyDict_Next returns false for an object that is not a dict, which would look like an empty
    // one, so the type is checked beforehand.
    if (!expect_dict(payload)) return py_error();
    spaces::ValueDict members;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    while (PyDict_Next(payload, &position, &key, &member)) {
      auto name = convert_str(key);
      if (!name) return py_error();
      auto value = value_from_description(member);
      if (!value) return py_error();
      // Unlike the dict kind of a spec, members go into a keyed container, so their order is
      // whatever ValueDict keeps and a repeated name replaces the earlier value.
      members.insert_or_assign(std::move(*name), std::move(*value));
    }
    return ValueTree::dict(std::move(members));
  }
  if (*kind == "tuple") {
    // Needed before the unchecked list macros in the loop. The payload of a tuple value is a list,
    // as value_to_description writes it.
    if (!expect_list(payload)) return py_error();
    spaces::ValueList members;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(payload); ++i) {
      auto value = value_from_description(PyList_GET_ITEM(payload, i));
      if (!value) return py_error();
      members.push_back(std::move(*value));
    }
    return ValueTree::tuple(std::move(members));
  }
  return raise(PyExc_ValueError, "unknown value kind in description: " + *kind);
}

namespace {

// Takes the payload as a result so that a failed builder can be passed straight in and its
// exception carried on. "O" adds a reference for the pair, and `payload` releases its own on
// return.
PyResult<PyRef> tagged(const char* kind, PyResult<PyRef> payload) {
  if (!payload) return py_error();
  PyObject* pair = Py_BuildValue("(sO)", kind, payload->get());
  if (pair == nullptr) return py_error();
  return PyRef::steal(pair);
}

// For CPython calls that return a new reference or null. A borrowed object must not go through
// here, since steal would later release a count nobody took.
PyResult<PyRef> new_object(PyObject* object) {
  if (object == nullptr) return py_error();
  return PyRef::steal(object);
}

}  // namespace

// Each as_ accessor gives null unless the value is of that kind, so the first match decides. The
// result can be fed to value_from_description: a tuple of discrete 3 and text "a" becomes
// ("tuple", [("discrete", 3), ("text", "a")]).
PyResult<PyRef> value_to_description(const ValueTree& value) {
  if (const auto* tensor = value.as_tensor()) return tagged("box", py_tensor_new(*tensor));
  if (const auto* number = value.as_discrete()) return tagged("discrete", new_object(PyLong_FromLongLong(*number)));
  if (const auto* flags = value.as_multi_binary()) {
    // The size is passed along because a flag of 0 is a zero byte, which would end the data early
    // if it were read as a C string.
    return tagged("multi_binary", new_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(flags->data()),
                                                                        static_cast<Py_ssize_t>(flags->size()))));
  }
  if (const auto* choices = value.as_multi_discrete()) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return py_error();
    for (const std::int64_t choice : *choices) {
      PyRef item = PyRef::steal(PyLong_FromLongLong(choice));
      if (!item || PyList_Append(list.get(), item.get()) != 0) return py_error();
    }
    return tagged("multi_discrete", std::move(list));
  }
  if (const auto* text = value.as_text()) return tagged("text", str_from_utf8(*text));
  if (const auto* members = value.as_dict()) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return py_error();
    for (const auto& [key, member] : *members) {
      auto described = value_to_description(member);
      if (!described || PyDict_SetItemString(dict.get(), key.c_str(), described->get()) != 0) return py_error();
    }
    return tagged("dict", std::move(dict));
  }
  // The other kinds were ruled out above, so the pointer is used without a test. A kind added to
  // ValueTree needs its own branch before this line, or it would be dereferenced here as null.
  const auto* members = value.as_tuple();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return py_error();
  for (const ValueTree& member : *members) {
    auto described = value_to_description(member);
    if (!described || PyList_Append(list.get(), described->get()) != 0) return py_error();
  }
  return tagged("tuple", std::move(list));
}

}  // namespace tavrel::python::testing
