// The render request and the frame taken from a render reply.
#include "env/remote/internal/render_request.h"

#include <gtest/gtest.h>

namespace tavrel::env {
namespace render_request_test {

// Checks both ends of a render call without a server. The request tests cover the lane list, the
// clamped timeout and the refusal of indices wider than 32 bits; the frame tests feed hand-built
// replies through the format filter and confirm that the bytes change owner without being copied.
TEST(RemoteEnvRenderRequest, LaneAndTimeoutAsSent) {
  struct Case {
    std::optional<std::uint64_t> index;
    std::int64_t timeout_ms;
    std::vector<std::uint32_t> lanes;
    std::uint64_t wire_timeout;
  };
  // 4294967295 is the largest index accepted, one below the first value that the next test expects
  // to be refused.
  const Case cases[] = {
      {2, 0, {2}, 0},
      {std::nullopt, 30, {}, 30},
      {0, -5, {0}, 0},
      {4294967295ull, 1, {4294967295u}, 1},
  };
  for (const auto& c : cases) {
    auto request = render_request_new(c.index, c.timeout_ms);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->env_indices, c.lanes);
    EXPECT_EQ(request->timeout_ms, c.wire_timeout);
  }
}

// Cutting the index to its low 32 bits would render another lane.
TEST(RemoteEnvRenderRequest, IndexBeyond32BitsIsRefused) {
  // The low 32 bits of these are 0, 2 and 4294967295, so a plain cast would turn each into a
  // plausible lane.
  for (std::uint64_t index : {4294967296ull, 4294967298ull, 18446744073709551615ull}) {
    auto request = render_request_new(index, 0);
    ASSERT_FALSE(request.has_value()) << index;
    const auto* env = request.error().as<wire::ServiceEnvError>();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->code, wire::ServiceEnvCode::InvalidAction);
    EXPECT_FALSE(env->is_recoverable);
    // The message must show the full 64-bit index, not its cut form.
    EXPECT_EQ(env->message, "render: env_index " + std::to_string(index) +
                                " does not fit a 32-bit lane offset (at most 4294967295)");
  }
}

TEST(RemoteEnvRenderFrame, OnlyKnownFormatsYieldTheFrame) {
  const auto png = base::SharedBytes::copy_of(std::string_view("\x89PNG bytes"));
  struct Case {
    std::optional<base::SharedBytes> frame;
    // Signed as in the reply message, which lets the -1 case reach the unsigned comparison as
    // 4294967295.
    std::int32_t format;
    std::optional<base::SharedBytes> expected;
    const char* why;
  };
  const Case cases[] = {
      {png, 1, png, "Png"},
      {png, 0, png, "Unspecified is accepted too"},
      {png, 2, std::nullopt, "unknown format: dropped, no error"},
      {png, 7, std::nullopt, "unknown format: dropped, no error"},
      {png, -1, std::nullopt, "negative numbers are unknown"},
      {std::nullopt, 1, std::nullopt, "no frame, whatever the format"},
      {base::SharedBytes{}, 1, base::SharedBytes{}, "an empty frame is present"},
  };
  for (const auto& c : cases) {
    wire::env_pb::RenderResponse response;
    response.frame = c.frame;
    response.format = c.format;
    auto frame = render_frame_from_response(std::move(response));
    EXPECT_EQ(frame.has_value(), c.expected.has_value()) << c.why;
    // A presence mismatch is reported above without ending the test, so both sides are checked
    // before being dereferenced.
    if (frame && c.expected) {
      EXPECT_EQ(frame->chars(), c.expected->chars()) << c.why;
    }
  }
}

TEST(RemoteEnvRenderFrame, BytesAreHandedOverNotCopied) {
  wire::env_pb::RenderResponse response;
  response.frame = base::SharedBytes::copy_of(std::string_view("frame"));
  response.format = 1;
  // The address is taken before the move, since the response gives up its frame; an equal address
  // afterwards shows the same buffer was passed on.
  const std::byte* data = response.frame->data();
  auto frame = render_frame_from_response(std::move(response));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->data(), data);
}

}  // namespace render_request_test
}  // namespace tavrel::env
