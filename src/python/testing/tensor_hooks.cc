// Hooks over the Tensor class until the module registers it: the class
// itself, and strided views that the constructor cannot make.
#include <array>
#include <optional>
#include <vector>

#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/tensor/dlpack_exchange.h"
#include "python/tensor/tensor_object.h"
#include "python/testing/hooks_module.h"
#include "spaces/tensor_error.h"

namespace tavrel::python::testing {
namespace {

// tensor_view(tensor, shape, strides, byte_offset=0): a view over the
// tensor's storage with explicit element strides.
constexpr std::array<std::string_view, 4> kViewParams{"tensor", "shape", "strides", "byte_offset"};
// The 3 counts the required parameters, so byte_offset may be left out; it then reaches the hook
// as a null bound[3].
constexpr Signature kViewSignature{"tensor_view", kViewParams, 3, {}};

// Arguments are converted in the order of the parameters, and the first failure returns null at
// once, so a call with several bad arguments reports the leftmost one.
PyObject* hook_tensor_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kViewSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto source = convert_param(bound[0], "tensor", downcast_tensor);
                            if (!source) return nullptr;
                            auto shape = convert_param(bound[1], "shape", convert_int64_list);
                            if (!shape) return nullptr;
                            auto strides = convert_param(bound[2], "strides", convert_int64_list);
                            if (!strides) return nullptr;
                            std::int64_t offset = 0;
                            if (bound[3] != nullptr) {
                              auto given = convert_param(bound[3], "byte_offset", convert_int64);
                              if (!given) return nullptr;
                              offset = *given;
                            }
                            const spaces::Tensor& tensor = (*source)->tensor;
                            // Only the storage and the dtype come from the source: its own shape,
                            // strides and byte offset are not carried over, so byte_offset counts
                            // from the start of the storage even when the source is itself a view.
                            // Strides count elements while the offset counts bytes: over a float32
                            // storage, shape [2], strides [2] and byte_offset 4 read the elements
                            // at bytes 4 and 12.
                            auto view = spaces::tensor_new(tensor.storage(), tensor.dtype(), std::move(*shape),
                                                           std::move(*strides), static_cast<std::uint64_t>(offset));
                            // tensor_new reports a refusal as a C++ error value, so the Python
                            // exception has to be set here before null is returned.
                            if (!view) {
                              raise(PyExc_ValueError, spaces::fmt_tensor_error(view.error()));
                              return nullptr;
                            }
                            auto wrapped = py_tensor_new(std::move(*view));
                            return wrapped ? wrapped->release() : nullptr;
                          });
}

// storage_address(tensor): the address of the tensor's first storage byte,
// to tell shared storage from a copy.
constexpr std::array<std::string_view, 1> kAddressParams{"tensor"};
constexpr Signature kAddressSignature{"storage_address", kAddressParams, 1, {}};

PyObject* hook_storage_address(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kAddressSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            auto source = convert_param(bound[0], "tensor", downcast_tensor);
                            if (!source) return nullptr;
                            // The tensor's byte offset is left out on purpose of the result: a
                            // view made by tensor_view with byte_offset=4 gives the same number as
                            // its source.
                            const auto bytes = spaces::storage_bytes((*source)->tensor.storage());
                            // The const_cast only satisfies the void* parameter; nothing is
                            // written through the pointer. The integer keeps no reference to the
                            // storage, so a comparison means something only while both tensors are
                            // alive.
                            return PyLong_FromVoidPtr(const_cast<std::byte*>(bytes.data()));
                          });
}

PyObject* hook_live_dlpack_exports(PyObject*, PyObject*) { return PyLong_FromSize_t(live_dlpack_exports()); }

// The flags must agree with each function's parameters: the two keyword hooks take four and go
// through as_py_cfunction, the METH_NOARGS one takes two. No null entry closes the table, so a
// reader must go by the length of the span.
PyMethodDef kTensorHooks[] = {
    {"live_dlpack_exports", hook_live_dlpack_exports, METH_NOARGS, "live_dlpack_exports()\n--\n\n"},
    {"tensor_view", as_py_cfunction<hook_tensor_view>(), METH_FASTCALL | METH_KEYWORDS,
     "tensor_view(tensor, shape, strides, byte_offset=0)\n--\n\n"},
    {"storage_address", as_py_cfunction<hook_storage_address>(), METH_FASTCALL | METH_KEYWORDS,
     "storage_address(tensor)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> tensor_hook_definitions() { return kTensorHooks; }

}  // namespace tavrel::python::testing
