// Predict action checks: lane-by-lane action validation and the encoding of
// action-chunk frames, with their non-recoverable model errors.
#include "wire/predict_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spaces/value_test_support.h"
#include "wire/leaf_codec.h"

namespace tavrel::wire {
namespace predict_checks_test {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;
using namespace spaces::testing;

// Rebuilds the expected error here because the helper of the same name in predict_checks.cc sits
// in an unnamed namespace and can't be called from this file.
ServiceError model_failure(std::string text) {
  return ServiceError::model(ServiceModelError{std::move(text), false});
}

// One action per lane: the position in the list is the lane number that the expected messages
// quote.
std::vector<ValueTree> discrete_actions(std::vector<std::int64_t> values) {
  std::vector<ValueTree> out;
  for (std::int64_t v : values) out.push_back(ValueTree::discrete(v));
  return out;
}

class PredictChecks : public ::testing::Test {
 protected:
  SpaceSpec discrete3 = discrete_record(3);
  SpaceSpec unit_box = box_record({2}, DType::Float32, spaces::UniformBounds{0.0, 1.0});
};

TEST_F(PredictChecks, NamesTheFirstLaneWithAHardViolation) {
  // Lanes 2 and 3 both fall outside [0, 3). The expected text names lane 2 and its 7, so a check
  // that ran on and reported lane 3's 9 would fail here.
  auto result = validate_lane_values(discrete3, discrete_actions({0, 2, 7, 9}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            model_failure("model action for lane 2 does not match the action space: "
                          "$: value 7 not in range [0, 3)"));
  // message() puts "model error: " in front of the text that the error was built with.
  EXPECT_EQ(result.error().message(),
            "model error: model action for lane 2 does not match the action space: "
            "$: value 7 not in range [0, 3)");
}

TEST_F(PredictChecks, SoftViolationsAndEmptyFramesPass) {
  EXPECT_TRUE(validate_lane_values(discrete3, {}).has_value());
  // Both elements lie outside the bounds 0.0 to 1.0, one above and one below, which is a soft
  // violation.
  const std::vector<ValueTree> outside = {ValueTree::tensor(f32_tensor({5.0, -5.0}))};
  EXPECT_TRUE(validate_lane_values(unit_box, outside).has_value());
  auto frames = encode_chunk_frames(std::vector<std::vector<ValueTree>>{outside}, 1, unit_box);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 1u);
  // Decoding shows that the values travel as given: 5.0 and -5.0 must come back, not values
  // clamped to the bounds.
  auto decoded = decode_space_value((*frames)[0], unit_box, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(value_difference((*decoded)[0], outside[0]), std::nullopt);
}

TEST_F(PredictChecks, ChunkFramesEncodeInOrder) {
  const std::vector<std::vector<ValueTree>> frames = {discrete_actions({0, 1}),
                                                      discrete_actions({2, 0})};
  auto encoded = encode_chunk_frames(frames, 2, discrete3);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->size(), 2u);
  // The frames differ in both lanes (0, 1 against 2, 0), so swapped frames or swapped lanes would
  // show up in the comparison.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    auto decoded = decode_space_value((*encoded)[f], discrete3, 2);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*(*decoded)[0].as_discrete(), *frames[f][0].as_discrete());
    EXPECT_EQ(*(*decoded)[1].as_discrete(), *frames[f][1].as_discrete());
  }
  // The lane count of 2 applies to each frame that is present, so having no frames at all is not a
  // mismatch.
  auto none = encode_chunk_frames({}, 2, discrete3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(PredictChecks, ChunkFrameFailures) {
  struct Row {
    const char* why;
    std::vector<std::vector<ValueTree>> frames;
    std::uint64_t lanes;
    std::string message;
  };
  // In the first row the 3 actions of the second frame are all valid, so only the count can reject
  // it. In the second row the first frame passes whole and the 5 sits at index 1 of the next one;
  // the message says lane 1 because lanes are counted afresh in each frame.
  const std::vector<Row> rows = {
      // The invalid frame after the short one is never looked at.
      {"short frame stops the walk",
       {discrete_actions({0, 0, 0, 0}), discrete_actions({0, 1, 2}), discrete_actions({9})}, 4,
       "chunk replay frame produced 3 actions for 4 lanes"},
      {"validation failure passed on", {discrete_actions({0, 1}), discrete_actions({1, 5})}, 2,
       "model action for lane 1 does not match the action space: $: value 5 not in range [0, 3)"},
  };
  for (const Row& row : rows) {
    // A failed ASSERT leaves the whole test, so the trace is what tells which row it stopped at.
    SCOPED_TRACE(row.why);
    auto encoded = encode_chunk_frames(row.frames, row.lanes, discrete3);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), model_failure(row.message));
  }
}

TEST_F(PredictChecks, CodecFailureCarriesItsDisplayText) {
  // Valid for the value check (Int64 range) but not encodable as Uint8.
  SpaceSpec wide = discrete_record(1000);
  // 300 is below 1000 but above 255, the largest Uint8, so the frame gets past
  // validate_lane_values and fails only in encode_space_value.
  wide.dtype = DType::Uint8;
  auto encoded = encode_chunk_frames(std::vector<std::vector<ValueTree>>{discrete_actions({300})}, 1,
                                     wide);
  ASSERT_FALSE(encoded.has_value());
  // The codec's text stands alone, with no lane or frame number added.
  EXPECT_EQ(encoded.error(),
            model_failure("out of range: value 300 is out of range for Uint8"));
}

}  // namespace predict_checks_test
}  // namespace tavrel::wire
