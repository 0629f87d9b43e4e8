/*
 * Runs apply_state_plan over small hand-built observations and checks either the values that come
 * out or the whole error text. Cases build pieces with piece_from, wrap them in a plan with
 * plan_of and set only the fields they are about; results are read back through values_of. Single
 * pieces come first, then settings of the whole vector: padding, dtype, reshape and container.
 * resolve_state_reshape is also called directly, so its arithmetic can be checked without an
 * observation. Because messages are compared in full, rewording one in the tested code fails a
 * case here.
 */
#include "adapters/state_input.h"

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace state_input_test {

using testing::f32_value;
using testing::path;

StatePiece piece_from(NodePath source) {
  StatePiece p;
  p.source_path = std::move(source);
  return p;
}

// The input path is fixed to `state`, which is the name the pad_to error quotes. Padding, dtype,
// reshape and container keep their defaults until a test sets them on the returned plan.
StatePlan plan_of(std::vector<StatePiece> pieces) {
  StatePlan plan;
  plan.input_path = path({"state"});
  plan.pieces = std::move(pieces);
  return plan;
}

// {"joints": [0, 1, 2, 3, 4], "grip": [0.25], "quat": identity, "label": text}
ObservationMap robot_observation() {
  // `empty` is a list without members, for a piece that reads no values at all. The missing-entry
  // error lists every key of this map, so adding an entry here changes that expected text.
  return testing::observation({
      {"joints", f32_value({0, 1, 2, 3, 4})},
      {"grip", f32_value({0.25f})},
      {"quat", f32_value({0, 0, 0, 1})},
      {"label", Value::text("x")},
      {"empty", Value::list({})},
  });
}

// EXPECT does not stop the test, so a value of another kind is reported and then read as an empty
// vector instead of through a null tensor pointer.
std::vector<float> values_of(const Value& v) {
  EXPECT_EQ(v.kind(), ValueKind::Tensor) << value_debug_text(v);
  return v.as_tensor() ? tensor_to_f32(*v.as_tensor()) : std::vector<float>{};
}

// The pieces, one at a time, each as the only piece of a float32 input.
TEST(StateInput, EachPieceContributesItsValues) {
  // Offset and width select a half-open range of the five joints: field(1, 3) covers [1, 4) and
  // gives {1, 2, 3}.
  auto field = [](std::uint32_t offset, std::uint32_t width) {
    StatePiece p = piece_from(path({"joints"}));
    p.field_offset = offset;
    p.src_dim = width;
    return p;
  };
  // The piece is taken by value, so a case can alter the shared `rotation` without changing it for
  // the other cases.
  auto with = [](StatePiece p, auto change) {
    change(p);
    return p;
  };
  // A zero-filled piece has no source path, so its length comes from dim alone.
  StatePiece zero;
  zero.zero_fill = true;
  zero.dim = 3;
  // Four numbers become six. The identity matrix is symmetric, so {1, 0, 0, 0, 1, 0} is expected
  // whether its first two rows or its first two columns are written out.
  StatePiece rotation = piece_from(path({"quat"}));
  rotation.source_encoding = RotationEncoding::QuatXyzw;
  rotation.target_encoding = RotationEncoding::Rot6d;
  struct Case {
    const char* name;
    StatePiece piece;
    std::vector<float> expected;
  };
  // Combined cases fix the order of the steps inside a piece. An index counts from the start of
  // the field: field(2, 3) gives {2, 3, 4}, and index 0 of that is 2, not joint 0. dim cuts after
  // the rotation: keeping 4 of the 6 converted numbers gives {1, 0, 0, 0}, whereas cutting the
  // quaternion to 4 first would change nothing and leave six.
  const Case cases[] = {
      {"whole leaf", piece_from(path({"joints"})), {0, 1, 2, 3, 4}},
      {"zero fill reads nothing", zero, {0, 0, 0}},
      {"split-layout field", field(1, 3), {1, 2, 3}},
      {"field reaching the end", field(3, 2), {3, 4}},
      {"index", with(piece_from(path({"joints"})), [](StatePiece& p) { p.index = 4; }), {4}},
      {"dim keeps the first values", with(piece_from(path({"joints"})), [](StatePiece& p) { p.dim = 2; }), {0, 1}},
      {"index inside a field", with(field(2, 3), [](StatePiece& p) { p.index = 0; }), {2}},
      {"identity quaternion widened to rot6d", rotation, {1, 0, 0, 0, 1, 0}},
      {"rotation then dim", with(rotation, [](StatePiece& p) { p.dim = 4; }), {1, 0, 0, 0}},
      {"same encoding is not converted",
       with(piece_from(path({"quat"})),
            [](StatePiece& p) { p.source_encoding = p.target_encoding = RotationEncoding::QuatXyzw; }),
       {0, 0, 0, 1}},
      {"remap [0, 1] to [-1, 1]",
       with(piece_from(path({"grip"})),
            [](StatePiece& p) {
              // 0.25 lies a quarter of the way through [0, 1], so it maps to -1 + 0.25 * 2 = -0.5.
              // The two cases after this one show when values pass through untouched: equal
              // ranges, even of zero width, and a model range with no source range.
              p.source_range = PlanRange{0, 1};
              p.model_range = PlanRange{-1, 1};
            }),
       {-0.5f}},
      {"equal ranges leave values",
       with(piece_from(path({"grip"})),
            [](StatePiece& p) { p.source_range = p.model_range = PlanRange{2, 2}; }),
       {0.25f}},
      {"a model range alone is no remap",
       with(piece_from(path({"grip"})), [](StatePiece& p) { p.model_range = PlanRange{-1, 1}; }), {0.25f}},
  };
  const ObservationMap obs = robot_observation();
  for (const auto& c : cases) {
    auto v = apply_state_plan(plan_of({c.piece}), obs);
    // ASSERT ends the test at the first failing case, since the next line dereferences the result.
    // The error is only read when the assertion fails, which is when it exists.
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error();
    EXPECT_EQ(values_of(*v), c.expected) << c.name;
  }
}

TEST(StateInput, PieceFailuresEndTheInput) {
  auto with = [](StatePiece p, auto change) {
    change(p);
    return p;
  };
  auto field = [](std::uint32_t offset, std::uint32_t width) {
    StatePiece p = piece_from(path({"joints"}));
    p.field_offset = offset;
    p.src_dim = width;
    return p;
  };
  // The source range has no width and differs from the model range, so the remap is not skipped as
  // it is for equal ranges and has to be refused. The `empty` case shows that the refusal does not
  // depend on there being a value to map.
  auto zero_width = [](StatePiece& p) {
    p.source_range = PlanRange{2, 2};
    p.model_range = PlanRange{0, 1};
  };
  struct Case {
    const char* name;
    StatePiece piece;
    const char* text;
  };
  // The counts in the messages are what the piece would need: index 5 needs 5 + 1 = 6 elements,
  // and field(3, 3) needs indices up to 3 + 3 = 6. After a field cut the available count is the
  // field's, so index 2 in a field of width 2 reports 2 elements, not 5. Available keys are
  // expected sorted, unlike their order in robot_observation.
  const Case cases[] = {
      {"missing entry", piece_from(path({"cam"})),
       "observation is missing entry 'cam' for source 'cam'; available: [empty, grip, joints, label, quat]"},
      {"text is not numeric", piece_from(path({"label"})), "expected a numeric value, got text"},
      {"field past the leaf", field(3, 3),
       "state layout field 'joints' needs indices [3, 6) but the runtime observation has only 5 elements"},
      // A shorter piece would shift every piece after it: refused.
      {"index past the values", with(piece_from(path({"joints"})), [](StatePiece& p) { p.index = 5; }),
       "state piece 'joints' needs 6 elements but the runtime observation has only 5 elements"},
      {"dim past the values", with(piece_from(path({"joints"})), [](StatePiece& p) { p.dim = 7; }),
       "state piece 'joints' needs 7 elements but the runtime observation has only 5 elements"},
      {"index past a field", with(field(0, 2), [](StatePiece& p) { p.index = 2; }),
       "state piece 'joints' needs 3 elements but the runtime observation has only 2 elements"},
      {"zero-width source range", with(piece_from(path({"grip"})), zero_width),
       "source range for an affine map has zero width"},
      {"zero width with no values", with(piece_from(path({"empty"})), zero_width),
       "source range for an affine map has zero width"},
      {"rotation of the wrong width",
       with(piece_from(path({"joints"})),
            [](StatePiece& p) {
              // The joints hold five numbers and a quaternion needs four, so the conversion fails
              // before any rot6d values exist.
              p.source_encoding = RotationEncoding::QuatXyzw;
              p.target_encoding = RotationEncoding::Rot6d;
            }),
       "expected 4-element quat_xyzw rotation, got shape (5,)"},
  };
  const ObservationMap obs = robot_observation();
  for (const auto& c : cases) {
    auto v = apply_state_plan(plan_of({c.piece}), obs);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), c.text) << c.name;
  }
}

TEST(StateInput, NaNWidthIsNotZeroAndLetsTheRemapRun) {
  StatePiece p = piece_from(path({"grip"}));
  // The width NAN - 0 is NaN, which does not compare equal to zero, so the zero-width refusal does
  // not apply.
  p.source_range = PlanRange{0, NAN};
  p.model_range = PlanRange{0, 1};
  auto v = apply_state_plan(plan_of({p}), robot_observation());
  ASSERT_TRUE(v.has_value()) << v.error();
  // NaN is unequal to itself, so comparing vectors would fail here. at(0) throws on an empty
  // result instead of reading past its end.
  EXPECT_TRUE(std::isnan(values_of(*v).at(0)));
}

TEST(StateInput, SourcesInAWholeObservation) {
  // A Box observation: the empty path reads the tensor under "<obs>".
  auto box = apply_state_plan(plan_of({piece_from(path({}))}), testing::whole_observation(f32_value({7, 8})));
  ASSERT_TRUE(box.has_value()) << box.error();
  EXPECT_EQ(values_of(*box), (std::vector<float>{7, 8}));
  // A Tuple observation: index 1 is walked inside "<obs>".
  const ObservationMap tuple = testing::whole_observation(Value::list({f32_value({1}), f32_value({2, 3})}));
  // The integer becomes an index segment, not a key, and selects the second member of the list.
  auto second = apply_state_plan(plan_of({piece_from(path({1}))}), tuple);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(values_of(*second), (std::vector<float>{2, 3}));
  // Index 1 is the first one past a single-member list. The message shows the path as the plan
  // gave it, without the "<obs>" key.
  auto short_tuple = apply_state_plan(plan_of({piece_from(path({1}))}),
                                      testing::whole_observation(Value::list({f32_value({1})})));
  ASSERT_FALSE(short_tuple.has_value());
  EXPECT_EQ(short_tuple.error(), "observation path '[1]' index [1] is out of range (len 1)");
}

TEST(StateInput, PadToFillsWithZerosOrRefusesALongerVector) {
  StatePiece first = piece_from(path({"joints"}));
  first.dim = 3;
  StatePiece second = piece_from(path({"quat"}));
  StatePlan plan = plan_of({first, second});
  // The pieces give 3 + 4 = 7 values, so three zeros go at the end. In the expected vector the
  // zeros before the 1 belong to the quaternion; only those after it are padding.
  plan.pad_to = 10;
  auto padded = apply_state_plan(plan, robot_observation());
  ASSERT_TRUE(padded.has_value()) << padded.error();
  EXPECT_EQ(values_of(*padded), (std::vector<float>{0, 1, 2, 0, 0, 0, 1, 0, 0, 0}));
  // A vector of exactly pad_to values is accepted with nothing added.
  plan.pad_to = 7;
  auto exact = apply_state_plan(plan, robot_observation());
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(values_of(*exact).size(), 7u);
  // Seven values do not fit in five, and the vector is refused instead of cut, which would drop
  // values silently.
  plan.pad_to = 5;
  auto too_long = apply_state_plan(plan, robot_observation());
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "state for 'state' has 7 dims, more than pad_to=5");
}

TEST(StateInput, DtypeCastsTheVector) {
  const ObservationMap obs = testing::observation({{"s", f32_value({1.0f, 2.5f})}, {"i", f32_value({1, 2})}});
  struct Case {
    const char* source;
    const char* dtype;
    std::expected<spaces::DType, std::string> expected;
  };
  // Casting keeps values exact: 1 and 2 become int32, while 2.5 is refused, not rounded. Names
  // must match the accepted spelling, so `double` fails although `float64` works.
  const Case cases[] = {
      {"s", "float64", spaces::DType::Float64},
      {"i", "int32", spaces::DType::Int32},
      {"s", "int32", std::unexpected(std::string("cannot cast non-integral value 2.5 to int32"))},
      {"s", "double", std::unexpected(std::string("unsupported state dtype double"))},
      {"s", "unspecified", std::unexpected(std::string("unsupported state dtype unspecified"))},
  };
  for (const auto& c : cases) {
    StatePlan plan = plan_of({piece_from(path({c.source}))});
    plan.dtype = c.dtype;
    auto v = apply_state_plan(plan, obs);
    if (!c.expected) {
      ASSERT_FALSE(v.has_value()) << c.dtype;
      EXPECT_EQ(v.error(), c.expected.error());
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.dtype << ": " << v.error();
    EXPECT_EQ(v->as_tensor()->dtype(), *c.expected) << c.dtype;
    // Both tensors are read as 64-bit floats, so this compares the numbers whatever their element
    // types.
    EXPECT_EQ(tensor_to_f64(*v->as_tensor()), tensor_to_f64(*obs.at(c.source).as_tensor())) << c.dtype;
  }
}

TEST(StateReshape, ResolvesTheDimensionsOrNamesTheList) {
  using Dims = std::vector<std::int64_t>;
  struct Case {
    Dims dims;
    std::uint64_t count;
    std::expected<Dims, std::string> expected;
  };
  const auto fails = [](const char* t) { return std::unexpected(std::string(t)); };
  // A -1 takes the count divided by the product of the other dimensions: 6 / 2 = 3, while 7 does
  // not divide by 2. An empty list has product 1, so it fits one element and not two. With a 0
  // beside it, -1 has no single answer and is refused even for 0 elements. In the last case
  // 4294967296 squared is 2^64, one more than a 64-bit count can hold.
  const Case cases[] = {
      {{2, -1}, 6, Dims{2, 3}},
      {{-1}, 4, Dims{4}},
      {{2, 3}, 6, Dims{2, 3}},
      {{}, 1, Dims{}},
      {{0, 5}, 0, Dims{0, 5}},
      {{2, -1}, 7, fails("cannot reshape 7 elements into [2, -1]")},
      {{-1, -1}, 4, fails("reshape allows at most one -1 dimension")},
      {{0, -1}, 0, fails("cannot reshape 0 elements into [0, -1]")},
      {{0, -1}, 4, fails("cannot reshape 4 elements into [0, -1]")},
      {{}, 2, fails("cannot reshape 2 elements into []")},
      {{2, 2}, 5, fails("cannot reshape 5 elements into [2, 2]")},
      {{3, -2}, 6, fails("invalid reshape dimension -2")},
      // Checked in list order: the negative value comes before the second -1.
      {{-1, -3, -1}, 6, fails("invalid reshape dimension -3")},
      {{-1, 4294967296, 4294967296}, 6, fails("reshape dimensions [-1, 4294967296, 4294967296] overflow")},
  };
  for (const auto& c : cases) {
    auto dims = resolve_state_reshape(c.dims, c.count);
    // Comparing the two expected objects checks the dimensions on success and the message on
    // failure.
    EXPECT_EQ(dims, c.expected) << ::testing::PrintToString(c.dims) << " over " << c.count;
  }
}

TEST(StateInput, ReshapeAndContainerShapeThePayload) {
  const ObservationMap six = testing::observation({{"s", f32_value({1, 2, 3, 4, 5, 6})}, {"one", f32_value({9})}});
  StatePlan plan = plan_of({piece_from(path({"s"}))});
  plan.reshape = std::vector<std::int64_t>{2, -1};
  auto shaped = apply_state_plan(plan, six);
  ASSERT_TRUE(shaped.has_value()) << shaped.error();
  EXPECT_EQ(shaped->as_tensor()->shape(), (std::vector<std::int64_t>{2, 3}));

  // The plan still carries its reshape to [2, 3], yet the list comes out as six plain numbers, not
  // two nested rows.
  plan.container = StateContainer::List;
  auto listed = apply_state_plan(plan, six);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(value_debug_text(*listed),
            "List([Number(1.0), Number(2.0), Number(3.0), Number(4.0), Number(5.0), Number(6.0)])")
      << "flat, whatever the reshape";

  StatePlan scalar = plan_of({piece_from(path({"one"}))});
  // An empty reshape is a set value and differs from no reshape at all: it asks for a tensor of
  // rank 0, which still holds one element.
  scalar.reshape = std::vector<std::int64_t>{};
  auto zero_dim = apply_state_plan(scalar, six);
  ASSERT_TRUE(zero_dim.has_value()) << zero_dim.error();
  EXPECT_EQ(zero_dim->as_tensor()->rank(), 0u);
  EXPECT_EQ(values_of(*zero_dim), (std::vector<float>{9}));
}

}  // namespace state_input_test
}  // namespace tavrel::adapters
