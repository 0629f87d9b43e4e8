/*
 * Tests the descriptor import without Python or capsules. Each case starts from a valid 2 by 3
 * int32 tensor holding 0 to 5, changes some fields and calls import_dltensor. One table checks the
 * order in which elements arrive for different layouts, another checks the exact error text for
 * each refusal, and the last test checks the element type mapping in both directions.
 */
#include "python/tensor/dlpack_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "spaces/tensor_gather.h"

namespace tavrel::python {
namespace dlpack_import_test {

// A DLTensor over caller-owned arrays; the fields a case changes are set
// after construction.
struct Source {
  // Each item equals its own position, so an expected list reads directly as the source offsets
  // visited.
  std::vector<std::int32_t> items{0, 1, 2, 3, 4, 5};
  std::vector<std::int64_t> shape{2, 3};
  std::vector<std::int64_t> strides;
  // Points into the vectors above. Assigning a whole new vector may move its memory, so a case
  // that does so must set the pointer again.
  DLTensor tensor{};

  Source() {
    tensor.data = items.data();
    tensor.device = {kDLCPU, 0};
    tensor.ndim = 2;
    tensor.dtype = {kDLInt, 32, 1};
    tensor.shape = shape.data();
    tensor.strides = nullptr;
  }
  void set_strides(std::vector<std::int64_t> s) {
    // Stored in the member first, because the descriptor keeps only a pointer and the argument
    // dies on return.
    strides = std::move(s);
    tensor.strides = strides.data();
  }
};

// Reads the bytes back as 32-bit integers, so it suits only Int32 tensors.
std::vector<std::int32_t> elements(const spaces::Tensor& tensor) {
  const auto bytes = spaces::contiguous_bytes(tensor);
  std::vector<std::int32_t> out(bytes.size() / sizeof(std::int32_t));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

struct LayoutCase {
  const char* why;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;  // empty: null strides
  // In bytes, while the strides count elements: 20 here means item 5.
  std::uint64_t byte_offset;
  std::vector<std::int32_t> expected;
};

class ImportLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ImportLayouts, CopyTheElementsInCOrder) {
  const LayoutCase& c = GetParam();
  Source source;
  source.shape = c.shape;
  source.tensor.shape = source.shape.data();
  source.tensor.ndim = static_cast<std::int32_t>(c.shape.size());
  // Leaving the strides null tests the path where no strides are given at all, rather than C-order
  // ones.
  if (!c.strides.empty()) source.set_strides(c.strides);
  if (c.byte_offset != 0) source.tensor.byte_offset = c.byte_offset;
  auto imported = import_dltensor(source.tensor);
  // Stops the test on failure, since the lines below read the tensor inside `imported`.
  ASSERT_TRUE(imported.has_value()) << c.why << ": " << imported.error();
  EXPECT_EQ(imported->shape(), c.shape) << c.why;
  EXPECT_EQ(imported->dtype(), spaces::DType::Int32);
  EXPECT_TRUE(spaces::tensor_is_contiguous(*imported));
  EXPECT_EQ(elements(*imported), c.expected) << c.why;
  // Equal elements alone would not tell a copy from a view of the source, hence the comparison of
  // addresses.
  EXPECT_NE(spaces::storage_bytes(imported->storage()).data(), reinterpret_cast<const std::byte*>(source.items.data()))
      << "the import must copy";
}

// Expected values follow from offset = sum of index * stride. The negative stride starts at byte
// 20, item 5, and steps by -2 to 3 and 1. The zero stride makes both rows read items 0 and 1. Rank
// 0 at byte 8 reads the single item 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportLayouts,
    ::testing::Values(
        LayoutCase{"null strides: straight copy", {2, 3}, {}, 0, {0, 1, 2, 3, 4, 5}},
        LayoutCase{"C-order strides: straight copy", {2, 3}, {3, 1}, 0, {0, 1, 2, 3, 4, 5}},
        LayoutCase{"transposed: gather", {2, 3}, {1, 2}, 0, {0, 2, 4, 1, 3, 5}},
        LayoutCase{"negative stride from the last element", {3}, {-2}, 20, {5, 3, 1}},
        LayoutCase{"zero stride repeats", {2, 2}, {0, 1}, 0, {0, 1, 0, 1}},
        LayoutCase{"byte offset skips the first row", {1, 3}, {}, 12, {3, 4, 5}},
        LayoutCase{"rank 0", {}, {}, 8, {2}}));

// The strides {7, 7} are not C-order ones, so the test also shows that an empty tensor is accepted
// before its layout is examined.
TEST(ImportDltensor, AZeroDimensionNeedsNoData) {
  Source source;
  source.shape = {0, 5};
  source.tensor.shape = source.shape.data();
  source.tensor.data = nullptr;
  source.set_strides({7, 7});
  auto imported = import_dltensor(source.tensor);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->shape(), (std::vector<std::int64_t>{0, 5}));
  EXPECT_EQ(spaces::tensor_nbytes(*imported), 0u);
}

struct RefusalCase {
  const char* why;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
  // the Source they are given.
  void (*edit)(Source&);
  std::string message;
};

// Each edit spoils one property of a descriptor that is otherwise accepted, so the text shows
// which check fired.
class ImportRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ImportRefusals, GiveTheValueErrorText) {
  const RefusalCase& c = GetParam();
  Source source;
  c.edit(source);
  auto imported = import_dltensor(source.tensor);
  ASSERT_FALSE(imported.has_value()) << c.why;
  EXPECT_EQ(imported.error(), c.message) << c.why;
}

// This is 2^62 - 1: it fits the signed 64-bit fields by itself, but overflows once multiplied far
// enough.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 2;

// The three overflow cases stop at different steps. {kHuge, kHuge} overflows the element count.
// {2, kHuge} gives 2^63 - 2 elements, which fits, but not when multiplied by 4 bytes. Strides
// {kHuge, 1} on shape {2, 3} reach offset 2^62 + 1, which fits as a signed number of elements but
// not as bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportRefusals,
    ::testing::Values(
        RefusalCase{"device", [](Source& s) { s.tensor.device = {2, 0}; },
                    "only CPU DLPack tensors are supported, got device type 2"},
        RefusalCase{"bfloat16", [](Source& s) { s.tensor.dtype = {kDLBfloat, 16, 1}; },
                    "unsupported DLPack dtype (code=4, bits=16, lanes=1)"},
        RefusalCase{"lanes", [](Source& s) { s.tensor.dtype = {kDLFloat, 32, 4}; },
                    "unsupported DLPack dtype (code=2, bits=32, lanes=4)"},
        RefusalCase{"odd width", [](Source& s) { s.tensor.dtype = {kDLInt, 24, 1}; },
                    "unsupported DLPack dtype (code=0, bits=24, lanes=1)"},
        RefusalCase{"bool of 1 bit", [](Source& s) { s.tensor.dtype = {kDLBool, 1, 1}; },
                    "unsupported DLPack dtype (code=6, bits=1, lanes=1)"},
        RefusalCase{"negative ndim", [](Source& s) { s.tensor.ndim = -1; }, "DLPack tensor has negative ndim"},
        RefusalCase{"null shape", [](Source& s) { s.tensor.shape = nullptr; }, "DLPack tensor has a null shape"},
        RefusalCase{"negative dimension", [](Source& s) { s.shape[1] = -3; },
                    "DLPack tensor has a negative dimension"},
        RefusalCase{"null data", [](Source& s) { s.tensor.data = nullptr; }, "DLPack tensor has null data"},
        RefusalCase{"element count overflows",
                    [](Source& s) { s.shape = {kHuge, kHuge}; s.tensor.shape = s.shape.data(); },
                    "DLPack tensor size overflows 64 bits"},
        RefusalCase{"byte size overflows",
                    [](Source& s) { s.shape = {2, kHuge}; s.tensor.shape = s.shape.data(); },
                    "DLPack tensor size overflows 64 bits"},
        RefusalCase{"element offsets overflow",
                    [](Source& s) { s.set_strides({kHuge, 1}); },
                    "DLPack tensor size overflows 64 bits"}));

TEST(DlpackDtypes, MapBothWays) {
  for (auto dtype : {spaces::DType::Bool, spaces::DType::Uint8, spaces::DType::Uint16, spaces::DType::Uint32,
                     spaces::DType::Uint64, spaces::DType::Int8, spaces::DType::Int16, spaces::DType::Int32,
                     spaces::DType::Int64, spaces::DType::Float16, spaces::DType::Float32, spaces::DType::Float64}) {
    EXPECT_EQ(dtype_from_dlpack(dlpack_from_dtype(dtype)), dtype) << spaces::dtype_text_name(dtype);
  }
  // A round trip would also pass if both directions shared the same mistake, so two fields are
  // checked against fixed values.
  EXPECT_EQ(dlpack_from_dtype(spaces::DType::Bool).code, kDLBool);
  EXPECT_EQ(dlpack_from_dtype(spaces::DType::Uint16).bits, 16);
}

}  // namespace dlpack_import_test
}  // namespace tavrel::python
