// The DLPack exchange structures, version 1.0 of the ABI: the tensor
// descriptor shared by both layouts, the legacy managed tensor (capsule name
// "dltensor") and the versioned one (capsule name "dltensor_versioned").
// Field order and types are the ABI; dlpack_layout_test.cc pins the x86-64
// sizes and offsets, since a consumer in another library reads these bytes.
#pragma once

#include <cstdint>

extern "C" {

struct DLPackVersion {
  std::uint32_t major;
  std::uint32_t minor;
};

enum DLDeviceType : std::int32_t {
  kDLCPU = 1,
};

struct DLDevice {
  std::int32_t device_type;  // a DLDeviceType
  std::int32_t device_id;
};

enum DLDataTypeCode : std::uint8_t {
  kDLInt = 0,
  kDLUInt = 1,
  kDLFloat = 2,
  kDLOpaqueHandle = 3,
  kDLBfloat = 4,
  kDLComplex = 5,
  kDLBool = 6,
};

struct DLDataType {
  std::uint8_t code;  // a DLDataTypeCode
  std::uint8_t bits;
  std::uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  // In elements; null means C order.
  std::int64_t* strides;
  std::uint64_t byte_offset;
};

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

// The consumer must not write through a tensor flagged so.
inline constexpr std::uint64_t DLPACK_FLAG_BITMASK_READ_ONLY = 1ull << 0;

struct DLManagedTensorVersioned {
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  std::uint64_t flags;
  DLTensor dl_tensor;
};

}  // extern "C"
