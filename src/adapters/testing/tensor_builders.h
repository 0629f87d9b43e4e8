// Small tensor builders for the adapters' tests and benchmarks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "spaces/tensor.h"
#include "spaces/tensor_gather.h"

namespace tavrel::adapters::testing {

// A C-order tensor of `dtype` holding `values` as T, little-endian in place.
template <class T>
spaces::Tensor typed_tensor(spaces::DType dtype, const std::vector<T>& values,
                            std::vector<std::int64_t> shape) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return *spaces::tensor_from_vec(std::move(bytes), std::move(shape), dtype);
}

template <class T>
spaces::Tensor typed_tensor(spaces::DType dtype, const std::vector<T>& values) {
  return typed_tensor(dtype, values, {static_cast<std::int64_t>(values.size())});
}

inline spaces::Tensor u8_tensor(const std::vector<std::uint8_t>& values,
                                std::vector<std::int64_t> shape) {
  return typed_tensor(spaces::DType::Uint8, values, std::move(shape));
}

// The row-major bytes of a uint8 tensor, as numbers.
inline std::vector<std::uint8_t> u8_values(const spaces::Tensor& tensor) {
  const spaces::ContiguousBytes bytes = spaces::contiguous_bytes(tensor);
  std::vector<std::uint8_t> out(bytes.size());
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace tavrel::adapters::testing
