/*
 * Checks the byte counts of single observations and then of whole replies. The reply test wraps
 * each kind in a JoinResponse and compares both its count and its label, so the two functions are
 * held to the same set of kinds. Filled and empty replies are paired for reset and render to cover
 * absent optional parts.
 */
#include "env/server/internal/payload_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/join_kind_labels.h"
#include "wire/spaces_pb.h"

namespace tavrel::env {
namespace payload_bytes_test {

namespace env_pb = wire::env_pb;
namespace spaces_pb = wire::spaces_pb;

spaces_pb::SpaceValue leaves(std::vector<std::string> blobs) {
  spaces_pb::SpaceValue v;
  // Each string is moved out of the by-value parameter, which the caller does not see.
  for (auto& b : blobs) v.leaves.push_back(base::SharedBytes::from_string(std::move(b)));
  return v;
}

TEST(PayloadByteLen, SumsTheLeaves) {
  EXPECT_EQ(payload_byte_len(std::nullopt), 0u);
  EXPECT_EQ(payload_byte_len(spaces_pb::SpaceValue{}), 0u);
  EXPECT_EQ(payload_byte_len(leaves({"abc", "", "de"})), 5u);
}

// Each reply kind: its payload count and its label.
TEST(ReplyKinds, PayloadBytesAndLabels) {
  spaces_pb::MetaMap infos;
  infos.entries["k"] = spaces_pb::MetaValue{std::int64_t{1}};
  // The expected length comes from the same encoder function the code uses, so the reset row tests
  // that it is added to the leaves, not the encoding itself.
  const std::uint64_t infos_len = spaces_pb::meta_map_encoded_len(1, infos.entries);
  // With a length of 0 the reset row would pass even if infos were left out of the count.
  ASSERT_GT(infos_len, 0u);

  env_pb::ResetResponse reset{.observation = leaves({"1234"}), .infos = infos};
  env_pb::StepResponse step;
  step.observation = leaves({"12", "3"});
  env_pb::RenderResponse framed{.frame = base::SharedBytes::from_string("png!!"), .format = 1};
  env_pb::EnvError error;
  error.code = 10;
  error.message = "abc";
  error.debug_info = "de";

  struct Case {
    env_pb::JoinResponse::Kind kind;
    std::uint64_t bytes;
    std::string_view label;
  };
  // The step row counts 2 + 1 leaf bytes without infos, and the error row counts 3 + 2 for message
  // and debug text; its code adds nothing.
  const Case cases[] = {
      {reset, 4 + infos_len, "reset_ok"},
      {env_pb::ResetResponse{}, 0, "reset_ok"},
      {step, 3, "step_ok"},
      {framed, 5, "render_ok"},
      {env_pb::RenderResponse{}, 0, "render_ok"},
      {env_pb::CloseEnvsResponse{}, 0, "close_ok"},
      {env_pb::ConfigureEnvResponse{}, 0, "configure_ok"},
      {error, 5, "error"},
      {std::monostate{}, 0, "empty"},
  };
  for (const Case& c : cases) {
    env_pb::JoinResponse response;
    response.kind = c.kind;
    EXPECT_EQ(response_payload_bytes(response), c.bytes) << c.label;
    EXPECT_EQ(response_kind_label(response), c.label);
  }
}

}  // namespace payload_bytes_test
}  // namespace tavrel::env
