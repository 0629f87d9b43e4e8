/*
 * Checks value_max_abs_diff with one table of value pairs, each with the distance expected or
 * nullopt where there is none. The builders below make the 64-bit tensors and the maps that the
 * shared test helpers do not cover.
 */
#include "adapters/value_distance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace value_distance_test {

using testing::f32_value;

// The dimensions of `shape` must multiply to the number of values in `v`.
Value f64_value(const std::vector<double>& v, std::vector<std::int64_t> shape) {
  return Value::tensor(testing::typed_tensor(spaces::DType::Float64, v, std::move(shape)));
}

// If a key is given twice, the later value wins.
Value map_of(std::vector<std::pair<std::string, Value>> members) {
  ValueMap out;
  for (auto& [k, v] : members) out.insert_or_assign(k, std::move(v));
  return Value::map(std::move(out));
}

TEST(ValueDistance, LargestDifferenceOrNothing) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    std::optional<double> expected;
  };
  // Worked through: the list pair differs by 0.25 in its number and by |4 - 2| = 2 in its tensor,
  // so 2 wins. In the NaN case the first pair is passed over and |1 - 1.5| = 0.5 remains. Shapes
  // {3} and {1, 3} hold equally many numbers and still do not match.
  const Case cases[] = {
      {"element types may differ", f32_value({1, 2, 3}), f64_value({1, 2.5, 3}, {3}), 0.5},
      {"shapes must match exactly", f32_value({1, 2, 3}), f64_value({1, 2, 3}, {1, 3}), std::nullopt},
      {"a tensor against a number", f32_value({1}), Value::number(1), std::nullopt},
      {"empty tensors", f32_value({}), f32_value({}), 0.0},
      {"numbers", Value::number(-1), Value::number(2), 3.0},
      {"two empty lists", Value::list({}), Value::list({}), 0.0},
      {"lists of another length", Value::list({Value::number(1)}), Value::list({}), std::nullopt},
      {"the largest member", Value::list({Value::number(1), f32_value({0, 4})}),
       Value::list({Value::number(1.25), f32_value({0, 2})}), 2.0},
      {"one pair without a distance", Value::list({Value::number(1), Value::text("a")}),
       Value::list({Value::number(1), Value::text("a")}), std::nullopt},
      {"a NaN never takes the maximum", f32_value({NAN, 1}), f32_value({0, 1.5f}), 0.5},
      {"maps by key", map_of({{"a", Value::number(1)}, {"b", Value::number(5)}}),
       map_of({{"a", Value::number(2)}, {"b", Value::number(5)}}), 1.0},
      {"a key the other map lacks", map_of({{"a", Value::number(1)}}), map_of({{"b", Value::number(1)}}),
       std::nullopt},
      {"maps of other sizes", map_of({{"a", Value::number(1)}}),
       map_of({{"a", Value::number(1)}, {"b", Value::number(1)}}), std::nullopt},
      {"text with itself", Value::text("x"), Value::text("x"), std::nullopt},
      {"bytes", Value::bytes({}), Value::bytes({}), std::nullopt},
  };
  // Comparing optionals keeps a distance of 0 apart from no distance. Exact equality works because
  // the expected differences are exact in binary.
  for (const auto& c : cases) EXPECT_EQ(value_max_abs_diff(c.a, c.b), c.expected) << c.name;
}

}  // namespace value_distance_test
}  // namespace tavrel::adapters
