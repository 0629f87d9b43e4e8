// Properties of the env and model packages over generated messages: the
// computed length is the length written, and decoding what was written
// gives the message back and writes the same bytes again. A length prefix
// that disagrees with its nested message's encoding (an episode inside an
// error, a result inside a grouped reply, a leaf inside an action frame)
// breaks one of the three.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/env_model_corpus.h"
#include "wire/env_pb.h"
#include "wire/model_pb.h"
#include "wire/proto_testing.h"

namespace tavrel::wire {
namespace env_model_roundtrip_test {

constexpr int kMessages = 1000;

template <class M>
void check_round_trip(const M& m) {
  const auto bytes = proto::encode_to_vector(m);
  ASSERT_EQ(encoded_len(m), bytes.size()) << proto::debug_text(m);
  auto back = proto::decode_message<M>(testing::shared(bytes));
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << proto::debug_text(m);
  EXPECT_EQ(*back, m) << proto::debug_text(m);
  EXPECT_TRUE(proto::encode_to_vector(*back) == bytes) << "written again differently";
}

TEST(EnvModelRoundTrip, EnvEnvelopes) {
  testing::EnvModelCorpus corpus(21);
  for (int i = 0; i < kMessages; ++i) {
    check_round_trip(corpus.env_join_request());
    check_round_trip(corpus.env_join_response());
  }
}

TEST(EnvModelRoundTrip, ModelEnvelopes) {
  testing::EnvModelCorpus corpus(22);
  for (int i = 0; i < kMessages; ++i) {
    check_round_trip(corpus.model_join_request());
    check_round_trip(corpus.model_join_response());
  }
}

TEST(EnvModelRoundTrip, LengthsAcrossPrefixWidths) {
  // Nested payloads sized around the 1/2/3-byte length prefix boundaries.
  for (std::size_t n : {0u, 1u, 126u, 127u, 128u, 16383u, 16384u, 2097152u}) {
    SCOPED_TRACE(n);
    auto leaf = base::SharedBytes::from_vector(std::vector<std::byte>(n, std::byte{0x5A}));
    env_pb::StepResponse step;
    step.observation = spaces_pb::SpaceValue{{leaf, leaf}};
    step.terminated_mask = leaf;
    env_pb::EnvError error;
    error.interrupted_episodes.emplace_back().episode_id = std::string(n, 'e');
    env_pb::JoinResponse env_reply;
    env_reply.kind = step;
    check_round_trip(env_reply);
    env_reply.kind = error;
    check_round_trip(env_reply);

    model_pb::PredictResponse predict;
    predict.actions = {spaces_pb::SpaceValue{{leaf}}};
    model_pb::GroupedPredictResponse grouped;
    grouped.results.resize(2);
    grouped.results[1].outcome = predict;
    model_pb::JoinResponse model_reply;
    model_reply.kind = grouped;
    check_round_trip(model_reply);
  }
}

}  // namespace env_model_roundtrip_test
}  // namespace tavrel::wire
