#include "python/values/batch_codec.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <variant>

#include "python/core/instance_check.h"
#include "python/core/py_attr.h"
#include "python/core/py_int_list.h"
#include "python/core/py_text.h"
#include "python/core/recursion_guard.h"
#include "python/tensor/tensor_build.h"
#include "python/tensor/tensor_object.h"
#include "python/values/array_leaf_encode.h"
#include "python/values/dtype_names.h"
#include "python/values/filled_tensor.h"
#include "python/values/normalize_py_value.h"
#include "python/values/numpy_elements.h"
#include "python/values/numpy_objects.h"
#include "python/values/value_decode.h"
#include "python/values/value_encode.h"
#include "spaces/adjacent_tensors.h"
#include "spaces/aligned_bytes.h"
#include "spaces/tensor_gather.h"
#include "spaces/tensor_ops.h"

namespace tavrel::python {
namespace {

using spaces::SpaceSpec;
using spaces::ValueTree;
using Lanes = std::vector<ValueTree>;

PyResult<Lanes> split_dict(PyObject* batch, const spaces::DictKind& kind, std::size_t lanes, bool native_values) {
  auto normal = normalize_py_value(batch);
  if (!normal) return py_error();
  PyObject* dict = normal->get();
  if (!PyDict_Check(dict)) return raise_not_an_instance(dict, "dict");
  std::vector<spaces::ValueDict> members(lanes);
  const std::size_t count = std::min(kind.keys.size(), kind.spaces.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = kind.keys[i];
    auto key_object = str_from_utf8(key);
    if (!key_object) return py_error();
    PyRef member = PyRef::borrow(PyDict_GetItemWithError(dict, key_object->get()));
    if (!member) {
      if (PyErr_Occurred()) return py_error();
      return raise(PyExc_KeyError, fmt::format("missing dict key '{}'", key));
    }
    auto split = py_batch_to_values(member.get(), kind.spaces[i], lanes, native_values);
    if (!split) return py_error();
    if (split->size() != lanes) {
      return raise(PyExc_ValueError,
                   fmt::format("dict batch for key '{}' expected {} values, got {}", key, lanes, split->size()));
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) members[lane].insert_or_assign(key, std::move((*split)[lane]));
  }
  Lanes values;
  values.reserve(lanes);
  // Built in place: through ValueTree::dict's temporary, GCC 12 reports the
  // moved-out variant as maybe uninitialized once this is inlined.
  for (auto& lane : members) values.emplace_back(ValueTree::Node(ValueTree::Dict{std::move(lane)}));
  return values;
}

PyResult<Lanes> split_tuple(PyObject* batch, const spaces::TupleKind& kind, std::size_t lanes, bool native_values) {
  if (!PyTuple_Check(batch) && !PyList_Check(batch)) {
    return raise(PyExc_TypeError, "Tuple space batched values must be a tuple or list");
  }
  PyRef items = PyRef::steal(PySequence_Tuple(batch));
  if (!items) return py_error();
  const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
  const std::size_t members = kind.spaces.size();
  if (count != members) {
    return raise(PyExc_ValueError, fmt::format("Tuple space expected {} items, got {}", members, count));
  }
  std::vector<spaces::ValueList> tuples(lanes);
  for (auto& tuple : tuples) tuple.reserve(members);
  for (std::size_t j = 0; j < members; ++j) {
    auto split = py_batch_to_values(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(j)), kind.spaces[j], lanes,
                                    native_values);
    if (!split) return py_error();
    if (split->size() != lanes) {
      return raise(PyExc_ValueError, fmt::format("tuple batch expected {} values, got {}", lanes, split->size()));
    }
    for (std::size_t lane = 0; lane < lanes; ++lane) tuples[lane].push_back(std::move((*split)[lane]));
  }
  Lanes values;
  values.reserve(lanes);
  for (auto& tuple : tuples) values.push_back(ValueTree::tuple(std::move(tuple)));
  return values;
}

// Whether `array` (a NumPy array) has one axis.
PyResult<bool> one_axis(PyObject* array) {
  PyRef ndim = PyRef::steal(PyObject_GetAttr(array, interned<"ndim">()));
  if (!ndim) return py_error();
  const long axes = PyLong_AsLong(ndim.get());
  if (axes == -1 && PyErr_Occurred()) return py_error();
  return axes == 1;
}

// The per-lane objects of a leaf batch: a Tensor's rows, or the items the
// normalised batch iterates to. With `normalized_lanes` (the lanes are read
// through normalize_py_value first) a one-axis NumPy array gives the items
// of its tolist(): each is what its row, a NumPy scalar, normalises to.
PyResult<std::vector<PyRef>> leaf_lane_objects(PyObject* batch, std::size_t lanes, bool normalized_lanes) {
  auto tensor_class = tensor_type();
  if (!tensor_class) return py_error();
  std::vector<PyRef> objects;
  if (PyObject_TypeCheck(batch, *tensor_class)) {
    auto rows = spaces::unstack(tensor_of(batch));
    if (!rows) {
      return raise(PyExc_ValueError, "cannot split a batched tensor action into per-lane values: " +
                                         spaces::fmt_tensor_error(rows.error()));
    }
    if (rows->size() != lanes) {
      return raise(PyExc_ValueError, fmt::format("expected {} batched values, got {}", lanes, rows->size()));
    }
    objects.reserve(lanes);
    for (spaces::Tensor& row : *rows) {
      auto wrapped = py_tensor_new(std::move(row));
      if (!wrapped) return py_error();
      objects.push_back(std::move(*wrapped));
    }
    return objects;
  }
  // A NumPy array iterates to its rows, which hold exactly the lanes that
  // its tolist() would; walking the rows keeps each lane on NumPy's whole-
  // array route instead of turning the batch into nested Python lists.
  const bool array_rows = std::string_view(Py_TYPE(batch)->tp_name) == "numpy.ndarray" && PyObject_Length(batch) >= 0;
  if (!array_rows) PyErr_Clear();
  auto normal = array_rows ? PyResult<PyRef>(PyRef::borrow(batch)) : normalize_py_value(batch);
  if (!normal) return py_error();
  if (array_rows && normalized_lanes) {
    auto flat = one_axis(batch);
    if (!flat) return py_error();
    if (*flat) normal = call_method(batch, interned<"tolist">());
    if (!normal) return py_error();
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(normal->get()));
  if (!iterator) return py_error();
  // Bounded by the lane count: a batch that yields more is refused as soon
  // as it does, so an endless iterator cannot fill the memory.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    objects.push_back(std::move(item));
    if (objects.size() > lanes) {
      std::size_t count = objects.size();
      while (PyRef more = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (++count > lanes + (1u << 20)) break;
      }
      if (PyErr_Occurred()) return py_error();
      return raise(PyExc_ValueError, fmt::format("expected {} batched values, got {}", lanes, count));
    }
  }
  if (PyErr_Occurred()) return py_error();
  if (objects.size() != lanes) {
    return raise(PyExc_ValueError, fmt::format("expected {} batched values, got {}", lanes, objects.size()));
  }
  return objects;
}

// [N] + the spec's shape.
std::vector<std::int64_t> batch_shape(std::size_t lanes, const SpaceSpec& spec) {
  std::vector<std::int64_t> shape;
  shape.reserve(spec.shape.size() + 1);
  shape.push_back(static_cast<std::int64_t>(lanes));
  shape.insert(shape.end(), spec.shape.begin(), spec.shape.end());
  return shape;
}

// A Box batch that is one C-ordered NumPy array of the space's type, the
// lanes on its first axis: every lane's row would go through
// same_type_array alone on either route, so the whole batch is copied once
// and each lane is a view of its stretch of that copy. The lanes then lie
// end to end, which lets the wire send them as one slab without copying
// them again. Nullopt when the batch is anything else (a rank-0 space's
// lanes are NumPy scalars, read their own way).
PyResult<std::optional<Lanes>> same_type_batch(PyObject* batch, const SpaceSpec& spec, std::size_t lanes) {
  // A spec without a type of its own is left to the lanes' own route.
  const spaces::DType dtype = leaf_dtype(spec.dtype);
  if (spaces::spec_kind<spaces::BoxKind>(spec) == nullptr || spec.dtype != dtype || spec.shape.empty()) {
    return std::optional<Lanes>();
  }
  std::vector<std::int64_t> shape = batch_shape(lanes, spec);
  auto array = same_type_array(batch, dtype, shape);
  if (!array) return std::optional<Lanes>();
  const std::size_t stride = array->bytes.size() / lanes;
  Lanes values;
  values.reserve(lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    auto tensor = spaces::tensor_from_shared(array->bytes.subrange(lane * stride, stride), spec.shape, spec.dtype);
    if (!tensor) return raise(PyExc_ValueError, "invalid box value: " + spaces::fmt_tensor_error(tensor.error()));
    auto value = checked_value(ValueTree::tensor(std::move(*tensor)), spec);
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return std::optional<Lanes>(std::move(values));
}

// A Discrete batch that is a one-axis int64 NumPy array of the lane count:
// its items are NumPy integers that read as exactly its elements on either
// route, so the choices are taken from its buffer. Nullopt when the batch is
// anything else.
PyResult<std::optional<Lanes>> int64_choice_batch(PyObject* batch, const SpaceSpec& spec, std::size_t lanes) {
  if (spaces::spec_kind<spaces::DiscreteKind>(spec) == nullptr) return std::optional<Lanes>();
  auto choices = numpy_int64_elements(batch);
  if (!choices || choices->size() != lanes) return std::optional<Lanes>();
  Lanes values;
  values.reserve(lanes);
  for (const std::int64_t choice : *choices) {
    auto value = checked_value(ValueTree::discrete(choice), spec);
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return std::optional<Lanes>(std::move(values));
}

PyResult<Lanes> split_leaves(PyObject* batch, const SpaceSpec& spec, std::size_t lanes, bool native_values) {
  for (auto* fast : {&same_type_batch, &int64_choice_batch}) {
    auto read = (*fast)(batch, spec, lanes);
    if (!read) return py_error();
    if (*read) return std::move(**read);
  }
  // A Discrete lane is normalised before it is read (encode_discrete).
  const bool normalized_lanes = spaces::spec_kind<spaces::DiscreteKind>(spec) != nullptr;
  auto objects = leaf_lane_objects(batch, lanes, normalized_lanes);
  if (!objects) return py_error();
  Lanes values;
  values.reserve(lanes);
  for (const PyRef& object : *objects) {
    auto value = py_to_value(object.get(), spec, native_values);
    if (!value) return py_error();
    values.push_back(std::move(*value));
  }
  return values;
}

PyResult<PyRef> kind_mismatch_for(std::string_view kind) {
  return raise(PyExc_TypeError, fmt::format("batched value kind mismatch for {} space", kind));
}

PyResult<PyRef> join_lanes(LaneValues values, const SpaceSpec& spec, const BatchLeafFn& leaf);

PyResult<PyRef> join_dict(LaneValues values, const spaces::DictKind& kind, const BatchLeafFn& leaf) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  const std::size_t count = std::min(kind.keys.size(), kind.spaces.size());
  std::vector<const ValueTree*> member(values.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = kind.keys[i];
    for (std::size_t lane = 0; lane < values.size(); ++lane) {
      const spaces::ValueDict* members = values[lane]->as_dict();
      if (members == nullptr) return kind_mismatch_for("Dict");
      const auto found = members->find(key);
      if (found == members->end()) return raise(PyExc_KeyError, fmt::format("missing Tavrel dict key '{}'", key));
      member[lane] = &found->second;
    }
    auto joined = join_lanes(member, kind.spaces[i], leaf);
    auto key_object = str_from_utf8(key);
    if (!joined || !key_object || PyDict_SetItem(dict.get(), key_object->get(), joined->get()) != 0) {
      return py_error();
    }
  }
  return dict;
}

PyResult<PyRef> join_tuple(LaneValues values, const spaces::TupleKind& kind, const BatchLeafFn& leaf) {
  const std::size_t members = kind.spaces.size();
  for (const ValueTree* lane : values) {
    const spaces::ValueList* items = lane->as_tuple();
    if (items == nullptr) return kind_mismatch_for("Tuple");
    if (items->size() != members) {
      return raise(PyExc_ValueError, fmt::format("tuple arity mismatch: expected {}, got {}", members, items->size()));
    }
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(members)));
  if (!tuple) return py_error();
  std::vector<const ValueTree*> column(values.size());
  for (std::size_t j = 0; j < members; ++j) {
    for (std::size_t lane = 0; lane < values.size(); ++lane) column[lane] = &(*values[lane]->as_tuple())[j];
    auto joined = join_lanes(column, kind.spaces[j], leaf);
    if (!joined) return py_error();
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(j), joined->release());
  }
  return tuple;
}

PyResult<PyRef> join_lanes(LaneValues values, const SpaceSpec& spec, const BatchLeafFn& leaf) {
  if (const auto* dict = spaces::spec_kind<spaces::DictKind>(spec)) return join_dict(values, *dict, leaf);
  if (const auto* tuple = spaces::spec_kind<spaces::TupleKind>(spec)) return join_tuple(values, *tuple, leaf);
  return leaf(values, spec);
}

PyResult<PyRef> lanes_as_list(LaneValues values, const SpaceSpec& spec, const ArrayLeafFn& leaf) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto object = value_to_py(*values[i], spec, leaf);
    if (!object) return py_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object->release());
  }
  return list;
}

// The element bytes one lane of an array kind holds under `spec`, or null
// for a lane of another kind: the measure both joins take before any byte
// is copied.
std::optional<std::uint64_t> lane_leaf_nbytes(const ValueTree& lane, const SpaceSpec& spec) {
  if (spaces::spec_kind<spaces::BoxKind>(spec) != nullptr) {
    const spaces::Tensor* tensor = lane.as_tensor();
    if (tensor == nullptr) return std::nullopt;
    return spaces::tensor_nbytes(*tensor);
  }
  const std::uint64_t element = spaces::element_size(leaf_dtype(spec.dtype));
  if (spaces::spec_kind<spaces::MultiBinaryKind>(spec) != nullptr) {
    const auto* flags = lane.as_multi_binary();
    if (flags == nullptr) return std::nullopt;
    return flags->size() * element;
  }
  if (spaces::spec_kind<spaces::MultiDiscreteKind>(spec) != nullptr) {
    const auto* choices = lane.as_multi_discrete();
    if (choices == nullptr) return std::nullopt;
    return choices->size() * element;
  }
  return std::nullopt;
}

// Writes one lane's element bytes (lane_leaf_nbytes of them, the lane of the
// spec's kind) at `out`.
PyResult<void> write_lane_leaf(const ValueTree& lane, const SpaceSpec& spec, std::byte* out) {
  if (const spaces::Tensor* tensor = lane.as_tensor()) {
    const auto bytes = spaces::contiguous_bytes(*tensor);
    if (!bytes.span().empty()) std::memcpy(out, bytes.data(), bytes.size());
    return {};
  }
  if (const auto* flags = lane.as_multi_binary()) {
    if (spaces::element_size(leaf_dtype(spec.dtype)) == 1) {
      if (!flags->empty()) std::memcpy(out, flags->data(), flags->size());
      return {};
    }
    const auto bytes = multi_binary_to_bytes(*flags, spec.dtype);
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return {};
  }
  auto bytes = multi_discrete_to_bytes(*lane.as_multi_discrete(), spec.dtype);
  if (!bytes) return py_error();
  if (!bytes->empty()) std::memcpy(out, bytes->data(), bytes->size());
  return {};
}

// Box lanes that already lie end to end (the views of one received slab)
// as one tensor of [N] + shape over those bytes, when the first begins on
// the boundary a stacked copy would have: what the copy below would hold,
// without copying. Nullopt for any other lanes.
std::optional<spaces::Tensor> adjacent_box_lanes(LaneValues values, const SpaceSpec& spec) {
  if (spaces::spec_kind<spaces::BoxKind>(spec) == nullptr) return std::nullopt;
  std::vector<const spaces::Tensor*> tensors;
  tensors.reserve(values.size());
  for (const ValueTree* lane : values) tensors.push_back(lane->as_tensor());
  const spaces::DType type = leaf_dtype(spec.dtype);
  auto bytes = spaces::adjacent_tensor_bytes(tensors, type, spec.shape);
  if (!bytes || reinterpret_cast<std::uintptr_t>(bytes->data()) % spaces::kStorageAlignment != 0) return std::nullopt;
  auto tensor = spaces::tensor_from_shared(std::move(*bytes), batch_shape(values.size(), spec), type);
  if (!tensor) return std::nullopt;
  return std::move(*tensor);
}

// The lanes' element bytes one after the other, as a Tensor of [N] + shape:
// every lane is measured first, then copied once into one new aligned
// buffer that the tensor owns. A lane of another kind raises `mismatch`.
PyResult<PyRef> stacked_tensor(LaneValues values, const SpaceSpec& spec, std::string_view mismatch) {
  if (auto view = adjacent_box_lanes(values, spec)) return py_tensor_new(std::move(*view));
  std::uint64_t total = 0;
  for (const ValueTree* lane : values) {
    const auto nbytes = lane_leaf_nbytes(*lane, spec);
    if (!nbytes) return raise(PyExc_TypeError, mismatch);
    total += *nbytes;
  }
  // Not zero-filled: the lanes, all of the spec's kind, write every byte.
  spaces::AlignedBytes buffer = spaces::AlignedBytes::for_overwrite(static_cast<std::size_t>(total));
  std::byte* out = buffer.mutable_data().data();
  for (const ValueTree* lane : values) {
    if (!write_lane_leaf(*lane, spec, out)) return py_error();
    out += *lane_leaf_nbytes(*lane, spec);
  }
  return py_tensor_from_filled(std::move(buffer), batch_shape(values.size(), spec), spec.dtype);
}

// numpy.empty(shape) of `dtype`, each lane's `lane_bytes` written in order
// by `write` (lane, destination).
template <class Write>
PyResult<PyRef> numpy_filled_array(PyObject* numpy, const std::vector<std::int64_t>& shape, spaces::DType dtype,
                                   LaneValues values, std::uint64_t lane_bytes, Write&& write) {
  auto dims = int64_tuple(shape);
  if (!dims) return py_error();
  PyObject* type = numpy_dtype_object(numpy, dtype);
  if (type == nullptr) return py_error();
  auto array = call_method(numpy, interned<"empty">(), {dims->get(), type});
  if (!array) return py_error();
  Py_buffer view;
  if (PyObject_GetBuffer(array->get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) return py_error();
  PyResult<void> written;
  if (static_cast<std::uint64_t>(view.len) != lane_bytes * values.size()) {
    written = raise(PyExc_RuntimeError, "numpy.empty gave an array of another size");
  } else {
    auto* out = static_cast<std::byte*>(view.buf);
    for (const ValueTree* lane : values) {
      written = write(*lane, out);
      if (!written) break;
      out += lane_bytes;
    }
  }
  PyBuffer_Release(&view);
  if (!written) return py_error();
  return array;
}

// numpy.array of the per-lane arrays, when every lane is of the spec's array
// kind and holds exactly its elements: each lane's array would have the
// spec's shape and type, so the stacked array is numpy.empty([N] + shape)
// of that type with the lanes' bytes in order. Null when a lane does not
// qualify (the per-lane route then gives its own result or error).
PyResult<PyRef> numpy_stacked_array(PyObject* numpy, LaneValues values, const SpaceSpec& spec) {
  if (values.empty() || spec.shape.empty()) return PyRef();
  auto count = spec_element_count(spec);
  if (!count) return py_error();
  const std::uint64_t lane_bytes = *count * spaces::element_size(leaf_dtype(spec.dtype));
  for (const ValueTree* lane : values) {
    if (lane_leaf_nbytes(*lane, spec) != lane_bytes) return PyRef();
  }
  return numpy_filled_array(numpy, batch_shape(values.size(), spec), spec.dtype, values, lane_bytes,
                            [&](const ValueTree& lane, std::byte* out) { return write_lane_leaf(lane, spec, out); });
}

// numpy.array of the lanes' Discrete choices as Python ints: every one fits
// 64 bits, NumPy's default integer on this platform (a C long), so that
// array is numpy.empty([N], int64) holding them. Null when
// a lane is of another kind (the list route then gives its error).
PyResult<PyRef> numpy_choice_array(PyObject* numpy, LaneValues values) {
  for (const ValueTree* lane : values) {
    if (lane->as_discrete() == nullptr) return PyRef();
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(values.size())};
  return numpy_filled_array(numpy, shape, spaces::DType::Int64, values, sizeof(std::int64_t),
                            [](const ValueTree& lane, std::byte* out) -> PyResult<void> {
                              std::memcpy(out, lane.as_discrete(), sizeof(std::int64_t));
                              return {};
                            });
}

}  // namespace

PyResult<Lanes> py_batch_to_values(PyObject* batch, const SpaceSpec& spec, std::size_t lanes, bool native_values) {
  if (lanes == 0) return Lanes{};
  if (const auto* dict = spaces::spec_kind<spaces::DictKind>(spec)) {
    auto guard = RecursionGuard::enter(" while splitting a batch");
    if (!guard) return py_error();
    return split_dict(batch, *dict, lanes, native_values);
  }
  if (const auto* tuple = spaces::spec_kind<spaces::TupleKind>(spec)) {
    auto guard = RecursionGuard::enter(" while splitting a batch");
    if (!guard) return py_error();
    return split_tuple(batch, *tuple, lanes, native_values);
  }
  return split_leaves(batch, spec, lanes, native_values);
}

PyResult<PyRef> batched_values_to_py(const Lanes& values, const SpaceSpec& spec, const BatchLeafFn& leaf) {
  std::vector<const ValueTree*> lanes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) lanes[i] = &values[i];
  return join_lanes(lanes, spec, leaf);
}

PyResult<PyRef> tensor_batch_leaf(LaneValues values, const SpaceSpec& spec) {
  if (spaces::spec_kind<spaces::BoxKind>(spec) != nullptr) {
    return stacked_tensor(values, spec, "batched value kind mismatch for Box space");
  }
  if (spaces::spec_kind<spaces::MultiBinaryKind>(spec) != nullptr) {
    return stacked_tensor(values, spec, "batched value kind mismatch for MultiBinary space");
  }
  if (spaces::spec_kind<spaces::MultiDiscreteKind>(spec) != nullptr) {
    return stacked_tensor(values, spec, "batched value kind mismatch for MultiDiscrete space");
  }
  if (spaces::spec_kind<spaces::DiscreteKind>(spec) != nullptr) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return py_error();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::int64_t* number = values[i]->as_discrete();
      if (number == nullptr) return kind_mismatch_for("Discrete");
      PyObject* item = PyLong_FromLongLong(*number);
      if (item == nullptr) return py_error();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
  return lanes_as_list(values, spec, tensor_leaf_fn());
}

PyResult<PyRef> numpy_batch_leaf(LaneValues values, const SpaceSpec& spec, bool native_values) {
  const bool array_kind = spaces::spec_kind<spaces::BoxKind>(spec) != nullptr ||
                          spaces::spec_kind<spaces::MultiBinaryKind>(spec) != nullptr ||
                          spaces::spec_kind<spaces::MultiDiscreteKind>(spec) != nullptr;
  PyRef numpy;
  if (!native_values && array_kind) {
    numpy = import_numpy_or_none();
    if (numpy) {
      auto stacked = numpy_stacked_array(numpy.get(), values, spec);
      if (!stacked || *stacked) return stacked;
    }
  }
  if (!native_values && !array_kind && !values.empty() && spaces::spec_kind<spaces::DiscreteKind>(spec) != nullptr) {
    numpy = import_numpy_or_none();
    if (numpy) {
      auto choices = numpy_choice_array(numpy.get(), values);
      if (!choices || *choices) return choices;
    }
  }
  auto list = lanes_as_list(values, spec, numpy_or_tensor_leaf_fn(native_values));
  if (!list) return py_error();
  const bool stackable = array_kind || spaces::spec_kind<spaces::DiscreteKind>(spec) != nullptr;
  if (!stackable || native_values) return list;
  if (!numpy) numpy = import_numpy_or_none();
  if (!numpy) return list;
  return call_method(numpy.get(), interned<"array">(), {list->get()});
}

BatchLeafFn tensor_batch_leaf_fn() { return tensor_batch_leaf; }

BatchLeafFn numpy_batch_leaf_fn(bool native_values) {
  return [native_values](LaneValues values, const SpaceSpec& spec) {
    return numpy_batch_leaf(values, spec, native_values);
  };
}

}  // namespace tavrel::python
