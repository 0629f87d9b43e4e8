/*
 * Checks how a predict request is validated and how its lane observations are then read. The
 * validation tests build wire requests from a context and a list of episode ids, and compare
 * either the first error reported or the record that comes out. The observation tests skip
 * validation: they start from a complete two-lane request, break one part of it at a time, and
 * compare what the check and the decode each answer. The last one decodes the intact request and
 * verifies both the values and that they still lie in the received buffer.
 */
#include "model/engine/predict_request.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"

namespace tavrel::model {
namespace predict_request {

using spaces::testing::box_record;
using spaces::testing::f32_tensor;

// Sets neither seeds nor an observation; validation looks at neither, so the refusals depend on
// the context and the ids alone.
wire::model_pb::PredictRequest request_of(std::optional<wire::model_pb::AdapterContext> context, std::vector<std::string> ids) {
  wire::model_pb::PredictRequest request;
  request.context = std::move(context);
  for (auto& id : ids) request.episode_info.push_back(wire::model_pb::EpisodeInfo{std::move(id), std::nullopt});
  return request;
}

// The session id is fixed because validation accepts any value for it, the empty one included.
wire::model_pb::AdapterContext context_of(std::string env_id, std::string request_id) {
  return wire::model_pb::AdapterContext{"session", std::move(env_id), std::move(request_id)};
}

TEST(ValidatePredictRequest, RefusesInCheckOrderWithInternalErrors) {
  // Most requests here break more than one rule, or the same rule in a later entry, so the
  // expected text also pins down which check runs first.
  struct Case {
    const char* why;
    wire::model_pb::PredictRequest request;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"the context is checked before the episodes", request_of(std::nullopt, {}),
                   "model request missing adapter context"});
  cases.push_back({"env id before request id", request_of(context_of("", ""), {"a"}), "model env_id is empty"});
  cases.push_back({"request id", request_of(context_of("env", ""), {"a"}), "model request_id is empty"});
  cases.push_back({"no lanes", request_of(context_of("env", "r"), {}),
                   "model predict must include at least one episode_id"});
  // Entries are examined one at a time, each for emptiness and then for a repeat, so the loop
  // returns at index 1 and never reaches the second "a".
  cases.push_back({"the empty id at 1 comes before the repeat at 2", request_of(context_of("env", "r"), {"a", "", "a"}),
                   "model predict episode_info[1].episode_id is empty"});
  cases.push_back({"the repeat at 1 comes before the empty id at 2", request_of(context_of("env", "r"), {"a", "a", ""}),
                   "model predict has duplicate episode_id a"});
  {
    // Past sixteen lanes the repeats are found through a set: the same
    // first repeat is named ("l3" again at 20, before "l5" again at 21).
    std::vector<std::string> many;
    // Fills indexes 0 to 19 without a repeat; the two ids added below make 22 entries, above the
    // limit of 16 for pairwise comparison. The cases above have at most three and take the
    // pairwise path.
    for (int i = 0; i < 20; ++i) many.push_back("l" + std::to_string(i));
    many.push_back("l3");
    many.push_back("l5");
    cases.push_back({"many lanes", request_of(context_of("env", "r"), many), "model predict has duplicate episode_id l3"});
  }
  // Not const, because validation consumes the request and it is moved out of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = validate_predict_request(std::move(c.request));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), wire::ServiceError::internal(c.message));
    // The error is built from the bare text, while message() puts the prefix of its kind in front.
    EXPECT_EQ(result.error().message(), "internal error: " + c.message);
  }
}

// The empty session id and the missing observation both pass validation, and the seed set on the
// second episode has to arrive with that episode.
TEST(ValidatePredictRequest, MovesTheRecordAndLetsAnAbsentObservationThrough) {
  wire::model_pb::PredictRequest request = request_of(wire::model_pb::AdapterContext{"", "env", "r"}, {"a", "b"});
  request.episode_info[1].seed = 7;
  auto result = validate_predict_request(std::move(request));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->session_id, "");
  EXPECT_EQ(result->env_id, "env");
  EXPECT_EQ(result->request_id, "r");
  EXPECT_EQ(result->lanes, 2u);
  ASSERT_EQ(result->episodes.size(), 2u);
  EXPECT_EQ(result->episodes[0], (wire::model_pb::EpisodeInfo{"a", std::nullopt}));
  EXPECT_EQ(result->episodes[1], (wire::model_pb::EpisodeInfo{"b", 7}));
  EXPECT_FALSE(result->observation.has_value());
  EXPECT_EQ(result->route_spec, nullptr);

  // ...and the engine's check then refuses it.
  result->route_spec = std::make_shared<wire::EnvContract>();
  // The contract just set has no observation space either, but the observation is tested first, so
  // its text is the one reported.
  auto check = check_lane_observation(*result);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "model error: observation absent; a predict request must carry an observation");
}

// Two lanes of a float32 Box of three elements.
struct BoxLanes {
  spaces::SpaceSpec space = box_record({3}, spaces::DType::Float32, spaces::UnboundedBounds{});
  ValidatedPredictRequest request;

  // Builds the request without validate_predict_request, so it must itself keep lanes equal to the
  // number of episodes and supply the route spec, which validation would leave empty.
  BoxLanes() {
    const std::vector<spaces::ValueTree> lanes{spaces::ValueTree::tensor(f32_tensor({1, 2, 3})),
                                               spaces::ValueTree::tensor(f32_tensor({4, 5, 6}))};
    // Encoded under the same space that goes into the contract below, since decoding reads the
    // leaves by that space. Both lanes end up in a single leaf.
    auto encoded = wire::encode_space_value(lanes, space);
    EXPECT_TRUE(encoded.has_value());
    request.env_id = "env";
    request.request_id = "r";
    request.episodes = {{"a", std::nullopt}, {"b", std::nullopt}};
    request.lanes = 2;
    request.observation = std::move(encoded->leaves);
    // Filled in while still mutable, as route_spec only gives const access to it.
    auto contract = std::make_shared<wire::EnvContract>();
    contract->observation_space = space;
    request.route_spec = std::move(contract);
  }
};

// The check only asks whether the parts are present, so a surplus leaf passes it and is caught by
// the decode. The other three breakages are refused by both, with texts that differ only for the
// missing observation.
TEST(LaneObservation, RefusesWhatCannotBeDecodedWithModelErrors) {
  enum class Breakage { NoObservation, NoRouteSpec, NoObservationSpace, ExtraLeaf };
  struct Case {
    Breakage breakage;
    std::optional<std::string> check;  // nullopt: the check passes
    std::string decode;
  };
  const Case cases[] = {
      {Breakage::NoObservation, "observation absent; a predict request must carry an observation",
       "observation absent; cannot decode lanes (check is_some() first)"},
      {Breakage::NoRouteSpec, "observation missing env contract; cannot decode",
       "observation missing env contract; cannot decode"},
      {Breakage::NoObservationSpace, "env contract missing observation space", "env contract missing observation space"},
      {Breakage::ExtraLeaf, std::nullopt, "length mismatch: got 2 leaf slabs, spec expects 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decode);
    // A new fixture for each case, so that one breakage does not carry over into the next.
    BoxLanes fixture;
    ValidatedPredictRequest& request = fixture.request;
    switch (c.breakage) {
      case Breakage::NoObservation: request.observation.reset(); break;
      case Breakage::NoRouteSpec: request.route_spec.reset(); break;
      // Replaces the whole contract, because the one in place is const and its space cannot be
      // reset.
      case Breakage::NoObservationSpace: request.route_spec = std::make_shared<wire::EnvContract>(); break;
      // The copy is a second reference to the same buffer; only the leaf count changes, from 1 to
      // 2.
      case Breakage::ExtraLeaf: request.observation->push_back(request.observation->front()); break;
    }
    auto check = check_lane_observation(request);
    if (c.check) {
      ASSERT_FALSE(check.has_value());
      // The false marks the error as not recoverable, as for every Model error of these two
      // functions.
      EXPECT_EQ(check.error(), wire::ServiceError::model({*c.check, false}));
    } else {
      EXPECT_TRUE(check.has_value());
    }
    // Decoded even where the check has refused: the decode repeats the presence tests itself and
    // does not rely on an earlier check.
    auto decoded = decode_lane_observation(request);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), wire::ServiceError::model({c.decode, false}));
  }
}

TEST(LaneObservation, DecodedBoxLanesAreViewsIntoTheReceivedLeaf) {
  BoxLanes fixture;
  ASSERT_TRUE(check_lane_observation(fixture.request).has_value());
  auto lanes = decode_lane_observation(fixture.request);
  ASSERT_TRUE(lanes.has_value()) << lanes.error().message();
  ASSERT_EQ(lanes->size(), 2u);
  const base::SharedBytes& leaf = fixture.request.observation->front();
  const double expected[2][3] = {{1, 2, 3}, {4, 5, 6}};
  for (std::size_t lane = 0; lane < 2; ++lane) {
    const spaces::Tensor* tensor = (*lanes)[lane].as_tensor();
    ASSERT_NE(tensor, nullptr);
    // The lane's first byte is the start of the tensor's storage plus its offset into it.
    const std::byte* first = tensor->storage().bytes().data() + tensor->byte_offset();
    // A view starts inside the leaf's half-open byte range, while a copy would have storage of its
    // own outside it. One leaf carries both lanes, so the same bounds serve for each.
    EXPECT_GE(first, leaf.data()) << "lane " << lane << " was copied out of the leaf";
    EXPECT_LT(first, leaf.data() + leaf.size()) << "lane " << lane << " was copied out of the leaf";
    // The address range alone would also accept two lanes that both point at the first row;
    // comparing 1, 2, 3 and 4, 5, 6 shows that each lane has its own. An empty result means no
    // difference.
    EXPECT_EQ(spaces::testing::value_difference((*lanes)[lane],
                                                spaces::ValueTree::tensor(f32_tensor(
                                                    {expected[lane][0], expected[lane][1], expected[lane][2]}))),
              std::nullopt);
  }
}

}  // namespace predict_request
}  // namespace tavrel::model
