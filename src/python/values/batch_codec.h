// Lane batches: one batched Python object holding every lane of a vector
// environment, split into N space values and joined back. A Dict batch is a
// dict of batched members and a Tuple batch a tuple of batched members,
// never a list of per-lane dicts or tuples; array kinds carry the lane as
// their first axis.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "python/core/py_error.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"
#include "spaces/space_spec.h"
#include "spaces/value_tree.h"

namespace tavrel::python {

// The lanes of one leaf in lane order, as pointers into the values the
// caller joins (a Dict or Tuple member is never copied out of its lane).
using LaneValues = std::span<const spaces::ValueTree* const>;

// How the lanes of a non-composite space become one Python object.
using BatchLeafFn = std::function<PyResult<PyRef>(LaneValues, const spaces::SpaceSpec&)>;

// N validated values in lane order (each lane through py_to_value with
// `native_values`); N = 0 returns at once without reading anything. Errors:
// TypeError (instance check naming dict), "Tuple space batched values must
// be a tuple or list"; KeyError "missing dict key '{key}'"; ValueError
// "Tuple space expected {m} items, got {k}", "cannot split a batched tensor
// action into per-lane values: {tensor error}", "expected {n} batched
// values, got {k}", and the lanes' own errors (paths rooted at the member
// space). A Tensor batch is split by rows without going through Python lists.
PyResult<std::vector<spaces::ValueTree>> py_batch_to_values(PyObject* batch, const spaces::SpaceSpec& spec,
                                                            std::size_t lanes, bool native_values);

// One batched object from lane values: Dict and Tuple by member (TypeError
// "batched value kind mismatch for {Dict|Tuple} space", KeyError "missing
// Tavrel dict key '{key}'", ValueError "tuple arity mismatch: expected {m},
// got {k}"), every other space through `leaf`.
PyResult<PyRef> batched_values_to_py(const std::vector<spaces::ValueTree>& values, const spaces::SpaceSpec& spec,
                                     const BatchLeafFn& leaf);

// Array kinds as one Tensor of shape [N] + spec shape (the lane bytes
// concatenated into one new buffer, read as the spec's type), Discrete as a
// list of int, other kinds as a list of per-lane objects (Tensor leaf). A
// lane of the wrong kind: TypeError "batched value kind mismatch for {kind}
// space".
PyResult<PyRef> tensor_batch_leaf(LaneValues values, const spaces::SpaceSpec& spec);

// Each lane through the NumPy-or-Tensor leaf with `native_values`; for the
// array kinds and Discrete without `native_values`, numpy.array of that
// list (the list itself when NumPy does not import). Lanes that all hold
// exactly the spec's elements of an array kind with a shape are written
// straight into the new array that numpy.array would have made.
PyResult<PyRef> numpy_batch_leaf(LaneValues values, const spaces::SpaceSpec& spec, bool native_values);

BatchLeafFn tensor_batch_leaf_fn();
BatchLeafFn numpy_batch_leaf_fn(bool native_values);

}  // namespace tavrel::python
