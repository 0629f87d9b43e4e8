/*
 * Checks the conversion of space values into adapter values, first at the top level, where keys
 * are filtered, and then for single leaves and nested containers. Builders keep the spaces and
 * values short, and results are compared as key lists or diagnostic text, with errors in the same
 * column. Buffer sharing, shapes and element types are checked directly, because the text forms
 * would not prove them.
 */
#include "adapters/observation_map.h"

#include <gtest/gtest.h>

#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace observation_map_test {

using spaces::DType;
using spaces::SpaceSpec;
using spaces::ValueTree;

SpaceSpec box(std::vector<std::int64_t> shape) {
  // Some tests use values such as 5, outside these bounds; conversion does not compare a tensor
  // with its box, so they pass through.
  return *spaces::box_spec(std::move(shape), DType::Float32, spaces::UniformBounds{-1, 1});
}

SpaceSpec dict_of(std::map<std::string, SpaceSpec> members) { return *spaces::dict_spec(std::move(members)); }

ValueTree box_value(const std::vector<float>& values) { return ValueTree::tensor(testing::f32_tensor(values)); }

ValueTree dict_value(std::vector<std::pair<std::string, ValueTree>> members) {
  spaces::ValueDict out;
  // The member list is taken by value so that its trees can be moved out; if a key came twice, the
  // later one would win.
  for (auto& [k, v] : members) out.insert_or_assign(k, std::move(v));
  return ValueTree::dict(std::move(out));
}

std::string keys_of(const ObservationMap& map) {
  std::string out;
  // Only the keys are shown, in the map's own order, since the filtering tests do not depend on
  // the values.
  for (const auto& [k, v] : map) out += (out.empty() ? "" : ", ") + k;
  return "[" + out + "]";
}

TEST(ObservationMap, ABoxObservationStandsWhole) {
  const ValueTree obs = box_value({1, 2});
  // The referenced key "ignored" matches nothing, and the observation is still kept, because a
  // non-dict is stored without looking at the set.
  auto map = observation_map_from_value(obs, box({2}), {"ignored"});
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(keys_of(*map), "[<obs>]");
  EXPECT_TRUE(map->at("<obs>").as_tensor()->storage().shares_buffer_with(obs.as_tensor()->storage()))
      << "a tensor shares its storage";
}

TEST(ObservationMap, ADictKeepsTheReferencedKeysItsSpaceLists) {
  // The space lists "<obs>" so that the collision can be reached, while "extra" exists only in the
  // value.
  const SpaceSpec space = dict_of({{"a", box({1})}, {"b", box({1})}, {"<obs>", box({1})}});
  const ValueTree obs = dict_value({{"a", box_value({1})},
                                    {"b", box_value({2})},
                                    {"<obs>", box_value({3})},
                                    {"extra", box_value({4})}});
  struct Case {
    std::set<std::string> referenced;
    const char* expected;
  };
  const Case cases[] = {
      {{"a"}, "[a]"},
      {{"a", "b"}, "[a, b]"},
      // Not listed by the space: never copied, even though the value has it.
      {{"a", "extra"}, "[a]"},
      {{}, "[]"},
      {{"a", "<obs>"},
       "env observation has a top-level key '<obs>', which collides with the reserved whole-observation envelope "
       "key; rename the env key"},
  };
  for (const auto& c : cases) {
    auto map = observation_map_from_value(obs, space, c.referenced);
    // The key list and the error share one expected column; the brackets around a key list keep
    // the two apart.
    EXPECT_EQ(map ? keys_of(*map) : map.error(), c.expected);
  }
  // A space key the observation lacks is skipped, not an error.
  auto partial = observation_map_from_value(dict_value({{"a", box_value({1})}}), space, {"a", "b"});
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(keys_of(*partial), "[a]");
}

TEST(ObservationMap, LeavesBecomeValues) {
  struct Case {
    const char* name;
    ValueTree value;
    SpaceSpec space;
    const char* expected;  // diagnostic text, or the error
  };
  const SpaceSpec text_space = *spaces::text_spec("", 1, 8);
  const SpaceSpec pair = *spaces::tuple_spec({*spaces::discrete_spec(4, 0, DType::Int64), text_space});
  // The third element has no member space in the pair below, so its 9 must not show up in the
  // result.
  std::vector<ValueTree> three;
  three.push_back(ValueTree::discrete(2));
  three.push_back(ValueTree::text("hi"));
  three.push_back(ValueTree::discrete(9));
  // The size errors follow from the element width: three Uint8 flags are 3 bytes where the shape
  // {4} needs 4, and two Int64 values are 16 bytes where three need 24.
  const Case cases[] = {
      {"discrete", ValueTree::discrete(3), *spaces::discrete_spec(4, 0, DType::Int64), "Number(3.0)"},
      {"text", ValueTree::text("go"), text_space, R"(Text("go"))"},
      {"a 3-tuple under a 2-tuple space", ValueTree::tuple(std::move(three)), pair,
       R"(List([Number(2.0), Text("hi")]))"},
      {"a dict under a box space", dict_value({}), box({1}), "dict observation value without a dict space"},
      {"a tuple under a box space", ValueTree::tuple({}), box({1}), "tuple observation value without a tuple space"},
      {"multibinary of the wrong size", ValueTree::multi_binary({1, 0, 1}), *spaces::multi_binary_spec({4}, DType::Uint8),
       "multibinary observation leaf: data is 3 bytes but shape and dtype require exactly 4"},
      {"multidiscrete of the wrong size", ValueTree::multi_discrete({1, 2}),
       *spaces::multi_discrete_spec({3}, {4, 4, 4}, DType::Int64),
       "multidiscrete observation leaf: data is 16 bytes but shape and dtype require exactly 24"},
  };
  for (const auto& c : cases) {
    auto v = observation_to_adapter_value(c.value, c.space);
    EXPECT_EQ(v ? value_debug_text(*v) : v.error(), c.expected) << c.name;
  }
}

TEST(ObservationMap, MultiLeavesTakeTheSpacesShapeAndType) {
  // The flags come as a flat list of four and must take the 2 x 2 shape from the space without
  // changing their order.
  auto flags = observation_to_adapter_value(ValueTree::multi_binary({1, 0, 0, 1}),
                                            *spaces::multi_binary_spec({2, 2}, DType::Uint8));
  ASSERT_TRUE(flags.has_value()) << flags.error();
  EXPECT_EQ(flags->as_tensor()->shape(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(testing::u8_values(*flags->as_tensor()), (std::vector<std::uint8_t>{1, 0, 0, 1}));

  // The inputs are 64-bit integers and the space asks for Int16, so the values are narrowed on the
  // way; -1 shows that the sign survives.
  auto choices = observation_to_adapter_value(ValueTree::multi_discrete({3, -1}),
                                              *spaces::multi_discrete_spec({2}, {5, 5}, DType::Int16));
  ASSERT_TRUE(choices.has_value()) << choices.error();
  EXPECT_EQ(choices->as_tensor()->dtype(), DType::Int16);
  EXPECT_EQ(tensor_to_f64(*choices->as_tensor()), (std::vector<double>{3, -1}));

  // A dict nested in a dict keeps only its space's members, in its order.
  const SpaceSpec nested = dict_of({{"arm", dict_of({{"q", box({1})}})}});
  // "arm" is converted by the same function under its own dict space, which lists only "q".
  auto v = observation_to_adapter_value(
      dict_value({{"arm", dict_value({{"q", box_value({5})}, {"dropped", box_value({6})}})}}), nested);
  ASSERT_TRUE(v.has_value()) << v.error();
  // One member left means that the filter by space also works below the top level, where no set of
  // referenced keys applies.
  EXPECT_EQ(v->as_map()->at("arm").as_map()->size(), 1u);
}

}  // namespace observation_map_test
}  // namespace tavrel::adapters
