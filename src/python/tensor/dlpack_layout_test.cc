/*
 * Checks struct sizes and field offsets at run time, so a reordered, retyped or repadded DLPack
 * declaration fails here.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "python/tensor/dlpack.h"

namespace tavrel::python {
namespace dlpack_layout_test {

// The byte layout other libraries read; a field out of place corrupts every
// exchange silently.
TEST(DlpackLayout, MatchesTheAbiOnX86_64) {
  EXPECT_EQ(sizeof(DLDevice), 8u);
  EXPECT_EQ(sizeof(DLDataType), 4u);
  EXPECT_EQ(sizeof(DLTensor), 48u);
  EXPECT_EQ(offsetof(DLTensor, device), 8u);
  EXPECT_EQ(offsetof(DLTensor, ndim), 16u);
  EXPECT_EQ(offsetof(DLTensor, dtype), 20u);
  // The 4-byte ndim at 16 and the 4-byte dtype at 20 end on 24, so this 8-byte pointer needs no
  // padding.
  EXPECT_EQ(offsetof(DLTensor, shape), 24u);
  EXPECT_EQ(offsetof(DLTensor, strides), 32u);
  EXPECT_EQ(offsetof(DLTensor, byte_offset), 40u);

  EXPECT_EQ(sizeof(DLManagedTensor), 64u);
  EXPECT_EQ(offsetof(DLManagedTensor, manager_ctx), 48u);
  EXPECT_EQ(offsetof(DLManagedTensor, deleter), 56u);

  // Here the tensor comes last, after the fields that describe its owner, so 32 + 48 gives the 80.
  EXPECT_EQ(sizeof(DLManagedTensorVersioned), 80u);
  EXPECT_EQ(offsetof(DLManagedTensorVersioned, manager_ctx), 8u);
  EXPECT_EQ(offsetof(DLManagedTensorVersioned, deleter), 16u);
  EXPECT_EQ(offsetof(DLManagedTensorVersioned, flags), 24u);
  EXPECT_EQ(offsetof(DLManagedTensorVersioned, dl_tensor), 32u);
  EXPECT_EQ(kDLBool, 6);
}

}  // namespace dlpack_layout_test
}  // namespace tavrel::python
