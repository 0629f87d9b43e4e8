#include "wire/grpc_byte_buffer.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/support/slice.h>

#include "wire/proto_message.h"
#include "wire/spaces_pb.h"

namespace tavrel::wire {
namespace grpc_byte_buffer_test {

std::vector<std::byte> pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>((i * 131u + seed) & 0xFF);
  return out;
}

std::vector<std::byte> contents(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::vector<std::byte> out;
  for (const auto& slice : slices) {
    const auto* begin = reinterpret_cast<const std::byte*>(slice.begin());
    out.insert(out.end(), begin, begin + slice.size());
  }
  return out;
}

// Large leaves leave the message buffer as slices of their own; the bytes
// gRPC sends are exactly the one-piece encoding, and the slices keep the
// leaves' storage alive after the message and every other holder are gone.
TEST(GrpcByteBufferTest, SegmentedEncodingSendsTheSameBytesAndKeepsLargeLeavesAlive) {
  const std::size_t large = kExternalBytesMin;
  std::vector<std::byte> expected;
  grpc::ByteBuffer buffer;
  std::size_t slice_count = 0;
  {
    spaces_pb::SpaceValue value;
    value.leaves.push_back(base::SharedBytes::from_vector(pattern(10, 1)));
    value.leaves.push_back(base::SharedBytes::from_vector(pattern(large, 2)));
    value.leaves.push_back(base::SharedBytes::from_vector(pattern(large - 1, 3)));  // under the line: copied
    value.leaves.push_back(base::SharedBytes::from_vector(pattern(3 * large + 5, 4)));
    value.leaves.push_back(base::SharedBytes());
    expected = proto::encode_to_vector(value);
    auto encoding = proto::encode_segmented(value);
    EXPECT_EQ(encoding.size, expected.size());
    ASSERT_EQ(encoding.external.size(), 2u);
    buffer = byte_buffer_of(std::move(encoding));
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(buffer.Dump(&slices).ok());
    slice_count = slices.size();
  }
  EXPECT_GE(slice_count, 4u);
  EXPECT_EQ(buffer.Length(), expected.size());
  EXPECT_EQ(contents(buffer), expected);

  // Received as several slices, the message is gathered once, whole.
  auto gathered = shared_bytes_of(buffer);
  ASSERT_EQ(gathered.size(), expected.size());
  EXPECT_EQ(std::memcmp(gathered.data(), expected.data(), expected.size()), 0);
  auto decoded = proto::decode_message<spaces_pb::SpaceValue>(gathered);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->leaves.size(), 5u);
  EXPECT_EQ(decoded->leaves[3].size(), 3 * large + 5);
}

TEST(GrpcByteBufferTest, SmallMessagesStayOneSlice) {
  spaces_pb::SpaceValue value;
  value.leaves.push_back(base::SharedBytes::from_vector(pattern(100, 5)));
  const auto expected = proto::encode_to_vector(value);
  auto buffer = byte_buffer_of(proto::encode_segmented(value));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(buffer.Dump(&slices).ok());
  EXPECT_EQ(slices.size(), 1u);
  EXPECT_EQ(contents(buffer), expected);
}

}  // namespace grpc_byte_buffer_test
}  // namespace tavrel::wire
