/*
 * Hands tensors to other libraries as DLPack capsules and reads such capsules back. On export, one
 * heap record owns the storage, shape and strides that the managed structure points into, and
 * lives until its deleter runs. On import, the elements are copied first, then the capsule is
 * renamed, then the producer's deleter is called; that order keeps the source readable during the
 * copy and stops the capsule's destructor from releasing it again.
 */
#include "python/tensor/dlpack_exchange.h"

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "python/core/arg_convert.h"
#include "python/core/captured_exception.h"
#include "python/core/py_entry.h"
#include "python/tensor/dlpack.h"
#include "python/tensor/dlpack_import.h"
#include "python/tensor/tensor_object.h"
#include "spaces/tensor_gather.h"

namespace tavrel::python {
namespace {

// The capsule name carries both the layout and the state. Destructors and importers compare it to
// decide which structure the pointer leads to and whether it still needs releasing.
constexpr const char* kLegacyName = "dltensor";
constexpr const char* kVersionedName = "dltensor_versioned";
constexpr const char* kUsedLegacyName = "used_dltensor";
constexpr const char* kUsedVersionedName = "used_dltensor_versioned";

// Relaxed order is enough: the number is only a count, and no other data is published through it.
std::atomic<std::size_t> g_live_exports{0};

// One export: the managed structure the consumer sees, and everything it
// points into.
struct DlpackExport {
  // Constructor and destructor keep the live count, so a record freed on a failed export is
  // counted out just like one freed by its deleter.
  DlpackExport(spaces::Storage storage, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides)
      : storage(std::move(storage)), shape(std::move(shape)), strides(std::move(strides)) {
    g_live_exports.fetch_add(1, std::memory_order_relaxed);
  }
  // The managed structure holds pointers to this very object and its vectors, so a copy would
  // describe the original's memory. Deleting the copy also rules out an implicit move.
  DlpackExport(const DlpackExport&) = delete;
  ~DlpackExport() { g_live_exports.fetch_sub(1, std::memory_order_relaxed); }

  // Holds whichever layout was asked for. The consumer's pointer leads inside this variant, so it
  // must not be emplaced again once the capsule exists.
  std::variant<DLManagedTensorVersioned, DLManagedTensor> managed;
  spaces::Storage storage;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
};

// The managed structure is part of the record, so this one delete frees the structure, the shape
// and strides, and the hold on the storage. `self` is dangling afterwards.
void dlpack_deleter(DLManagedTensor* self) {
  if (self != nullptr) delete static_cast<DlpackExport*>(self->manager_ctx);
}

void dlpack_versioned_deleter(DLManagedTensorVersioned* self) {
  if (self != nullptr) delete static_cast<DlpackExport*>(self->manager_ctx);
}

// Calls the deleter of a capsule nobody consumed. The error indicator may
// be set (a capsule dropped while an exception propagates): it is kept.
template <class Managed>
void release_unconsumed(PyObject* capsule, const char* name) {
  // A consumer's rename makes this check fail, which leaves the release to that consumer.
  if (!PyCapsule_IsValid(capsule, name)) return;
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

void dlpack_capsule_destructor(PyObject* capsule) { release_unconsumed<DLManagedTensor>(capsule, kLegacyName); }

void dlpack_versioned_capsule_destructor(PyObject* capsule) {
  release_unconsumed<DLManagedTensorVersioned>(capsule, kVersionedName);
}

// A tuple of exactly two integers, each through `convert`.
template <class T, class Convert>
PyResult<std::pair<T, T>> convert_pair(PyObject* object, Convert convert) {
  // Type, then length, then the items in order, so a tuple such as (1,) is refused before any
  // element is converted.
  if (!expect_tuple(object)) return py_error();
  if (PyTuple_GET_SIZE(object) != 2) {
    return raise(PyExc_ValueError,
                 fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(object)));
  }
  auto first = convert(PyTuple_GET_ITEM(object, 0));
  if (!first) return py_error();
  auto second = convert(PyTuple_GET_ITEM(object, 1));
  if (!second) return py_error();
  return std::pair<T, T>(static_cast<T>(*first), static_cast<T>(*second));
}

// Fills in pointers to the record's own vectors, so the record must already be at its final
// address and the vectors must not be resized later.
DLTensor describe(DlpackExport& record, const spaces::Tensor& tensor) {
  DLTensor out{};
  const std::byte* data = spaces::storage_bytes(record.storage).data();
  // Adds the offset only to a real pointer. Since it is folded into `data` here, byte_offset below
  // stays 0 and must not count it a second time.
  out.data = data == nullptr ? nullptr : const_cast<std::byte*>(data + tensor.byte_offset());
  out.device = {kDLCPU, 0};
  out.ndim = static_cast<std::int32_t>(tensor.rank());
  out.dtype = dlpack_from_dtype(tensor.dtype());
  out.shape = record.shape.data();
  out.strides = record.strides.data();
  out.byte_offset = 0;
  return out;
}

// Returns a new capsule, or null with an exception set. `read_only` has an effect in the versioned
// layout alone, since the legacy structure has no flags field.
PyObject* export_capsule(const spaces::Tensor& tensor, bool versioned, bool read_only) {
  auto strides = spaces::tensor_strides(tensor);
  if (!strides) {
    raise(PyExc_BufferError, spaces::fmt_tensor_error(strides.error()));
    return nullptr;
  }
  // Placed on the heap because its address is handed out as manager_ctx. The unique_ptr frees it
  // on failure until the capsule takes over.
  auto record = std::make_unique<DlpackExport>(tensor.storage(), tensor.shape(), std::move(*strides));
  const DLTensor described = describe(*record, tensor);
  void* managed = nullptr;
  if (versioned) {
    auto& m = record->managed.emplace<DLManagedTensorVersioned>();
    m.version = {1, 0};
    m.manager_ctx = record.get();
    m.deleter = dlpack_versioned_deleter;
    m.flags = read_only ? DLPACK_FLAG_BITMASK_READ_ONLY : 0;
    m.dl_tensor = described;
    managed = &m;
  } else {
    auto& m = record->managed.emplace<DLManagedTensor>();
    m.dl_tensor = described;
    m.manager_ctx = record.get();
    m.deleter = dlpack_deleter;
    managed = &m;
  }
  PyObject* capsule = versioned ? PyCapsule_New(managed, kVersionedName, dlpack_versioned_capsule_destructor)
                                : PyCapsule_New(managed, kLegacyName, dlpack_capsule_destructor);
  if (capsule == nullptr) return nullptr;  // the record is freed with `record`
  (void)record.release();                  // now owned by the capsule
  // From here on, only the deleter frees the record, called by the capsule's destructor or by a
  // consumer.
  return capsule;
}

// dlpack_body reads its arguments by position in this array: stream is 0, max_version 1, dl_device
// 2 and copy 3. Reordering the entries means changing those indexes too.
constexpr std::array<KeywordParam, 4> kDlpackKeywords{{
    {"stream", false}, {"max_version", false}, {"dl_device", false}, {"copy", false}}};
constexpr Signature kDlpackSignature{"Tensor.__dlpack__", {}, 0, kDlpackKeywords};

PyObject* dlpack_body(PyObject* self, const BoundArgs& args) {
  std::optional<std::pair<std::int64_t, std::int64_t>> max_version;
  if (PyObject* value = args.unless_none(1)) {
    auto pair = convert_param(value, "max_version", [](PyObject* o) { return convert_pair<std::int64_t>(o, convert_int64); });
    if (!pair) return nullptr;
    max_version = *pair;
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> device;
  if (PyObject* value = args.unless_none(2)) {
    auto pair = convert_param(value, "dl_device", [](PyObject* o) { return convert_pair<std::int32_t>(o, convert_int32); });
    if (!pair) return nullptr;
    device = *pair;
  }
  bool copy = false;
  if (PyObject* value = args.unless_none(3)) {
    auto flag = convert_param(value, "copy", convert_bool);
    if (!flag) return nullptr;
    copy = *flag;
  }
  // Checked after the other arguments are converted, so a malformed max_version is reported before
  // an unsupported stream.
  if (args.unless_none(0) != nullptr) {
    raise(PyExc_BufferError, "stream must be None for CPU tensors");
    return nullptr;
  }
  // Both numbers must match, so (1, 1) is refused as well as (2, 0).
  if (device && *device != std::pair<std::int32_t, std::int32_t>(kDLCPU, 0)) {
    raise(PyExc_BufferError, fmt::format("cannot export to device ({}, {}); only CPU (1, 0) is supported",
                                         device->first, device->second));
    return nullptr;
  }
  // A consumer that names major version 1 or higher gets the versioned layout, always stamped 1.0.
  // With (0, 8), or no max_version, it gets the legacy one.
  const bool versioned = max_version && max_version->first >= 1;
  const spaces::Tensor& tensor = tensor_of(self);
  // Without a copy the consumer sees the tensor's own memory, hence the read-only request; the
  // copy below belongs to the consumer and is exported writable.
  if (!copy) return export_capsule(tensor, versioned, true);
  // Kept in a named variable so that the span stays valid while tensor_from_bytes reads it.
  const auto bytes = spaces::contiguous_bytes(tensor);
  auto fresh = spaces::tensor_from_bytes(bytes.span(), tensor.shape(), tensor.dtype());
  if (!fresh) {
    raise(PyExc_BufferError, spaces::fmt_tensor_error(fresh.error()));
    return nullptr;
  }
  return export_capsule(*fresh, versioned, false);
}

constexpr std::array<std::string_view, 1> kFromDlpackParams{"obj"};
constexpr Signature kFromDlpackSignature{"Tensor.from_dlpack", kFromDlpackParams, 1, {}};

// A capsule that was already consumed has a "used_" name and fails both tests, so passing the same
// capsule to from_dlpack twice ends in a TypeError.
bool is_live_capsule(PyObject* object) {
  return PyCapsule_IsValid(object, kLegacyName) || PyCapsule_IsValid(object, kVersionedName);
}

PyObject* from_dlpack_body(const BoundArgs& args) {
  PyObject* obj = args[0];
  PyRef capsule;
  if (is_live_capsule(obj)) {
    // Takes a reference of its own, so both branches leave `capsule` owning one and the code below
    // need not tell them apart.
    capsule = PyRef::borrow(obj);
  } else {
    PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "__dlpack__"));
    if (!method) {
      // Only a missing attribute becomes the TypeError below; an exception raised by a property or
      // `__getattr__` reaches the caller unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      raise(PyExc_TypeError, "expected a DLPack capsule or an object implementing __dlpack__");
      return nullptr;
    }
    // Called without max_version, so a Tensor of this module answers with a legacy capsule.
    capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
    if (!capsule) return nullptr;
    if (!is_live_capsule(capsule.get())) {
      raise(PyExc_TypeError, "__dlpack__ did not return a DLPack capsule");
      return nullptr;
    }
  }
  const bool versioned = PyCapsule_IsValid(capsule.get(), kVersionedName);
  std::expected<spaces::Tensor, std::string> imported = std::unexpected(std::string());
  if (versioned) {
    auto* managed = static_cast<DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule.get(), kVersionedName));
    if (managed == nullptr) return nullptr;
    // Tested before dl_tensor is read, because another major version may lay the structure out
    // differently. On this and the other early returns the name is untouched, so the capsule's
    // destructor still releases the tensor.
    if (managed->version.major > 1) {
      raise(PyExc_ValueError, fmt::format("unsupported DLPack major version {}", managed->version.major));
      return nullptr;
    }
    imported = import_dltensor(managed->dl_tensor);
    if (!imported) {
      raise(PyExc_ValueError, imported.error());
      return nullptr;
    }
    // Consumed: the producer's destructor now leaves it to us.
    if (PyCapsule_SetName(capsule.get(), kUsedVersionedName) != 0) return nullptr;
    // The elements are already copied, so the producer's memory can go now. `managed` must not be
    // used after this call.
    if (managed->deleter != nullptr) managed->deleter(managed);
  } else {
    auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.get(), kLegacyName));
    if (managed == nullptr) return nullptr;
    imported = import_dltensor(managed->dl_tensor);
    if (!imported) {
      raise(PyExc_ValueError, imported.error());
      return nullptr;
    }
    if (PyCapsule_SetName(capsule.get(), kUsedLegacyName) != 0) return nullptr;
    if (managed->deleter != nullptr) managed->deleter(managed);
  }
  // If this was the last reference, the capsule's destructor runs here, finds the "used_" name and
  // does nothing more.
  capsule.reset();
  auto wrapped = py_tensor_new(std::move(*imported));
  return wrapped ? wrapped->release() : nullptr;
}

}  // namespace

PyObject* tensor_dlpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kDlpackSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [self](const BoundArgs& bound) { return dlpack_body(self, bound); });
}

PyObject* tensor_dlpack_device(PyObject*, PyObject*) {
  // The same pair that dlpack_body accepts as dl_device.
  return noargs_entry(nullptr, AccessMode::None, []() -> PyObject* { return Py_BuildValue("(ii)", kDLCPU, 0); });
}

PyObject* tensor_from_dlpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kFromDlpackSignature, nullptr, AccessMode::None, args, nargs, kwnames, from_dlpack_body);
}

std::size_t live_dlpack_exports() { return g_live_exports.load(std::memory_order_relaxed); }

}  // namespace tavrel::python
