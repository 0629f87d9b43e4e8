/*
 * Checks path lookup against two observations, one with named entries and one stored whole under
 * the reserved key. Successful lookups are read through the returned pointer, and failures are
 * compared with the full message, so a change of wording breaks the table.
 */
#include "adapters/observation_lookup.h"

#include <gtest/gtest.h>

#include "adapters/testing/tensor_builders.h"

namespace tavrel::adapters {
namespace observation_lookup_test {

NodePath path_of(std::initializer_list<NodePathSegment> segments) { return NodePath{{segments}}; }

// {"depth": tensor, "rgb": {"left": [text], "right": 3}}
ObservationMap dict_observation() {
  // "depth" is a leaf and "rgb" nests a list and a number, which gives the failure rows a wrong
  // kind to hit at different depths.
  ValueMap rgb;
  rgb.emplace("left", Value::list({Value::text("l")}));
  rgb.emplace("right", Value::number(3));
  ObservationMap obs;
  obs.emplace("depth", Value::tensor(testing::u8_tensor({1}, {1})));
  obs.emplace("rgb", Value::map(rgb));
  return obs;
}

TEST(ObservationLookup, FindsNestedValues) {
  const ObservationMap obs = dict_observation();
  // The segments are written with their exact types, so that each one selects the string or the
  // index alternative of the variant.
  auto left = resolve_observation_path(obs, path_of({std::string("rgb"), std::string("left"), std::size_t{0}}));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(*(*left)->as_text(), "l");
  auto depth = resolve_observation_path(obs, path_of({std::string("depth")}));
  ASSERT_TRUE(depth.has_value());
  EXPECT_EQ((*depth)->kind(), ValueKind::Tensor);
  // Comparing addresses proves that the result points into the observation; a copy would have
  // another address.
  EXPECT_EQ(*depth, &obs.at("depth")) << "borrowed, not copied";
}

TEST(ObservationLookup, WholeObservationStandsUnderItsReservedKey) {
  ObservationMap obs;
  obs.emplace(std::string(kWholeObservationKey), Value::list({Value::number(7)}));
  // The path starts with an index, so no top-level key is named and the lookup falls back to the
  // reserved one.
  auto first = resolve_observation_path(obs, path_of({std::size_t{0}}));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*(*first)->as_number(), 7);
  // An empty path walks nothing and returns the entry itself.
  auto root = resolve_observation_path(obs, NodePath{});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)->kind(), ValueKind::List);
}

TEST(ObservationLookup, FailuresNameThePathAndWhatWasThere) {
  const ObservationMap obs = dict_observation();
  ObservationMap whole;
  whole.emplace(std::string(kWholeObservationKey), Value::list({Value::number(7)}));
  struct Case {
    const ObservationMap* obs;
    NodePath path;
    const char* text;
  };
  // The top-level key is dropped from the walked path, which is why depth.k is reported as 'k'. In
  // contrast, the missing-entry messages show the full source, such as '[0].x'.
  const Case cases[] = {
      {&obs, path_of({std::string("cam")}),
       "observation is missing entry 'cam' for source 'cam'; available: [depth, rgb]"},
      {&obs, path_of({std::size_t{0}, std::string("x")}),
       "observation is missing entry '<obs>' for source '[0].x'; available: [depth, rgb]"},
      {&obs, path_of({std::string("depth"), std::string("k")}),
       "observation path 'k' expected a Dict at 'k', got a tensor"},
      // The whole walked path is shown, not only the part up to the failure.
      {&obs, path_of({std::string("rgb"), std::string("right"), std::string("k"), std::size_t{2}}),
       "observation path 'right.k[2]' expected a Dict at 'k', got a number"},
      {&obs, path_of({std::string("rgb"), std::string("mid")}),
       "observation path 'mid' is missing key 'mid'; available: [left, right]"},
      {&obs, path_of({std::string("rgb"), std::size_t{0}}),
       "observation path '[0]' expected a Tuple at [0], got a map"},
      {&whole, path_of({std::size_t{1}}), "observation path '[1]' index [1] is out of range (len 1)"},
      {&whole, path_of({std::size_t{0}, std::size_t{0}}), "observation path '[0][0]' expected a Tuple at [0], got a number"},
  };
  for (const auto& c : cases) {
    auto r = resolve_observation_path(*c.obs, c.path);
    // Stops before error() is read, which would be undefined on a lookup that succeeded.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

}  // namespace observation_lookup_test
}  // namespace tavrel::adapters
