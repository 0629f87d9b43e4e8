#include "wire/grpc_byte_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/support/slice.h>

#include "wire/env_pb.h"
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

// A received buffer of `slices` slices holding `bytes` in order.
grpc::ByteBuffer received_in_slices(const std::vector<std::byte>& bytes, std::size_t slices) {
  std::vector<grpc::Slice> parts;
  const std::size_t step = bytes.size() / slices + 1;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    parts.emplace_back(bytes.data() + at, std::min(step, bytes.size() - at));
  }
  return grpc::ByteBuffer(parts.data(), parts.size());
}

bool holds(const base::SharedBytes& bytes, const std::vector<std::byte>& expected) {
  return bytes.size() == expected.size() && std::memcmp(bytes.data(), expected.data(), expected.size()) == 0;
}

// Gathered buffers of huge-page size are reused once released, and only
// then: a field still held from an earlier message keeps its bytes while
// later messages of the same size are gathered, and a buffer given back is
// taken by the next message instead of faulting in fresh memory.
TEST(GrpcByteBufferTest, LargeGatherBuffersAreReusedOnlyOnceReleased) {
  const std::size_t size = (std::size_t{5} << 20) + 123;
  const auto first_bytes = pattern(size, 7);
  const auto second_bytes = pattern(size, 8);

  auto first_buffer = received_in_slices(first_bytes, 7);
  base::SharedBytes first = shared_bytes_of(first_buffer);
  ASSERT_TRUE(holds(first, first_bytes));
  // A view into the first message outlives the message's own handle.
  const base::SharedBytes field = first.subrange(1000, 3 << 20);
  const std::byte* const first_data = first.data();
  first = {};

  auto second_buffer = received_in_slices(second_bytes, 5);
  base::SharedBytes second = shared_bytes_of(second_buffer);
  ASSERT_TRUE(holds(second, second_bytes));
  EXPECT_NE(second.data(), first_data);
  EXPECT_EQ(std::memcmp(field.data(), first_bytes.data() + 1000, field.size()), 0);

  const std::byte* const second_data = second.data();
  second = {};
  auto third_buffer = received_in_slices(first_bytes, 3);
  base::SharedBytes third = shared_bytes_of(third_buffer);
  ASSERT_TRUE(holds(third, first_bytes));
  EXPECT_EQ(third.data(), second_data);
  EXPECT_EQ(std::memcmp(field.data(), first_bytes.data() + 1000, field.size()), 0);
}

// The large leaf of a reply received in several slices lands on a 64-byte
// boundary of the gathered buffer, whatever small fields come before it, so
// typed lanes can view it in place; the bytes are exactly those received.
TEST(GrpcByteBufferTest, TheDominantLeafOfAGatheredReplyIsPlacedAligned) {
  std::vector<std::byte> floats(300 * 1024);
  for (std::size_t i = 0; i < floats.size(); i += 4) {
    const float f = 0.5f * static_cast<float>(i / 4);
    std::memcpy(floats.data() + i, &f, sizeof f);
  }
  for (std::size_t prefix : {0u, 1u, 2u, 3u, 5u, 13u}) {
    SCOPED_TRACE(prefix);
    spaces_pb::SpaceValue observation;
    if (prefix != 0) observation.leaves.push_back(base::SharedBytes::from_vector(pattern(prefix, 9)));
    observation.leaves.push_back(base::SharedBytes::copy_of(floats));
    env_pb::StepResponse step;
    step.observation = std::move(observation);
    step.rewards = {1.0, 2.0};
    env_pb::JoinResponse reply;
    reply.kind = std::move(step);
    reply.request_id = std::string(prefix, 'r');
    reply.user_ns = 7;
    const auto expected = proto::encode_to_vector(reply);

    auto received = received_in_slices(expected, 6);
    const base::SharedBytes gathered = shared_bytes_of(received);
    ASSERT_TRUE(holds(gathered, expected));
    auto decoded = proto::decode_message<env_pb::JoinResponse>(gathered);
    ASSERT_TRUE(decoded.has_value());
    const auto& leaf = std::get<env_pb::StepResponse>(decoded->kind).observation->leaves.back();
    ASSERT_EQ(leaf.size(), floats.size());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(leaf.data()) % 64, 0u);
    EXPECT_EQ(*decoded, reply);
  }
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
