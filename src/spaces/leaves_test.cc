/*
 * Checks the leaf walk in three directions: listing a spec's leaf specs, cutting a value into leaf
 * pointers, and rebuilding a value from owned leaves. The LeafOrder fixture supplies one nested
 * spec with a matching value, and the round-trip test feeds the output of flatten_value back into
 * unflatten_value. Order and identity are checked by comparing addresses, so an equal copy in the
 * right place would still fail. The remaining tests build small specs by hand for empty
 * composites, errors, leaf counts, repeated keys and the release of leaves on failure.
 */
#include "spaces/leaves.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spaces/value_check.h"
#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace leaves_test {

using namespace tavrel::spaces::testing;

// Fixes the expected path at "$", so the nested error cases below also pin the rule that depth
// does not show in the path.
ValidationError at_root(std::string message) { return ValidationError{"$", std::move(message)}; }

// Takes the members by value so that each tree can be moved into the dict; the key is copied.
ValueTree dict_of(std::vector<std::pair<std::string, ValueTree>> members) {
  ValueDict out;
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return ValueTree::dict(std::move(out));
}

// Tuple(Discrete, Dict{b: Text, a: Box}) whose Dict spec lists b before a,
// and a value of it carrying one key the spec does not name.
class LeafOrder : public ::testing::Test {
 protected:
  // The keys run b, a on purpose: a walk in sorted order would put the Box before the Text and
  // fail the order tests.
  SpaceSpec spec = tuple_record(
      {discrete_record(5),
       dict_record({{"b", text_record("", 0, 8)},
                    {"a", box_record({2}, DType::Float32, UniformBounds{0.0, 1.0})}})});
  // Leaves expected from this value under the spec: Discrete 3, then the text "hi", then the
  // tensor, with "extra" left out.
  ValueTree value = ValueTree::tuple(
      {ValueTree::discrete(3),
       dict_of({{"a", ValueTree::tensor(f32_tensor({0.25, 0.75}))},
                {"b", ValueTree::text("hi")},
                {"extra", ValueTree::discrete(1)}})});

  // Returns a reference into the fixture's own spec, so its address can be compared with what
  // leaf_specs returns. The unchecked dereference relies on the root being a Tuple.
  const SpaceSpec& member_spec(std::size_t i) const { return spec_kind<TupleKind>(spec)->spaces[i]; }
  const ValueTree& member(std::size_t i) const { return (*value.as_tuple())[i]; }
};

TEST_F(LeafOrder, LeafSpecsFollowTheSpecsOwnKeyOrder) {
  const SpaceSpec& dict = member_spec(1);
  // Pointer elements make this a comparison of addresses: each leaf must be the very object inside
  // the spec.
  const std::vector<const SpaceSpec*> want = {&member_spec(0), &spec_kind<DictKind>(dict)->spaces[0],
                                              &spec_kind<DictKind>(dict)->spaces[1]};
  EXPECT_EQ(leaf_specs(spec), want);
  // Stops the test before the index below could run past a short result.
  ASSERT_EQ(leaf_specs(spec).size(), 3u);
  EXPECT_NE(spec_kind<TextKind>(*leaf_specs(spec)[1]), nullptr);  // b (Text) before a (Box)
}

TEST(LeafSpecs, LeafAndEmptyComposites) {
  const SpaceSpec box = box_record({2}, DType::Float32, UnboundedBounds{});
  // A leaf at the root is its own single leaf, so the result points at the argument itself.
  EXPECT_EQ(leaf_specs(box), std::vector<const SpaceSpec*>{&box});
  const SpaceSpec kindless = kindless_record();
  EXPECT_EQ(leaf_specs(kindless), std::vector<const SpaceSpec*>{&kindless});
  EXPECT_TRUE(leaf_specs(dict_record({})).empty());
  // The outer Tuple has two members but no leaves, because the empty composites inside it add
  // nothing.
  EXPECT_TRUE(leaf_specs(tuple_record({tuple_record({}), dict_record({})})).empty());
}

TEST_F(LeafOrder, FlattenPointsIntoTheValueInLeafOrder) {
  auto leaves = flatten_value(spec, value);
  ASSERT_TRUE(leaves.has_value()) << fmt_validation_error(leaves.error());
  const ValueDict& dict = *member(1).as_dict();
  // b comes first although the value was written with a first: the spec decides the order, the
  // value only supplies the entries.
  const std::vector<const ValueTree*> want = {&member(0), &dict.at("b"), &dict.at("a")};
  EXPECT_EQ(*leaves, want);  // the extra key is skipped, nothing copied
}

TEST_F(LeafOrder, RoundTripRebuildsTheValueWithoutUnnamedKeys) {
  auto leaves = flatten_value(spec, value);
  ASSERT_TRUE(leaves.has_value());
  std::vector<ValueTree> owned;
  // Copies the leaves because unflatten_value takes ownership, while the fixture's value must stay
  // intact for the storage check at the end.
  for (const ValueTree* leaf : *leaves) owned.push_back(*leaf);

  auto rebuilt = unflatten_value(spec, std::move(owned));
  ASSERT_TRUE(rebuilt.has_value()) << fmt_validation_error(rebuilt.error());
  const ValueTree want = ValueTree::tuple(
      {ValueTree::discrete(3), dict_of({{"a", ValueTree::tensor(f32_tensor({0.25, 0.75}))},
                                        {"b", ValueTree::text("hi")}})});
  EXPECT_EQ(value_difference(*rebuilt, want), std::nullopt);
  EXPECT_TRUE(validate_value(spec, *rebuilt).is_valid());
  // The tensor leaf was moved in, still over the original storage.
  const Tensor& tensor = *(*rebuilt->as_tuple())[1].as_dict()->at("a").as_tensor();
  // Holds only if neither the copy into `owned` nor the rebuilding duplicated the tensor's buffer.
  EXPECT_TRUE(tensor.storage().shares_buffer_with(member(1).as_dict()->at("a").as_tensor()->storage()));
}

TEST_F(LeafOrder, FlattenErrorsNameTheRootEvenWhenNested) {
  struct Case {
    const char* why;
    SpaceSpec spec;
    ValueTree value;
    ValidationError want;
  };
  // Each case breaks one rule of the walk. The arity cases use different counts on the two sides,
  // 3 against 2 and 1 against 2, so swapped numbers in the message would show. The empty dict
  // under an empty Tuple spec has no members to disagree on, so only a check of the kind can
  // reject it.
  const std::vector<Case> cases = {
      {"key missing in the nested dict", spec,
       ValueTree::tuple({ValueTree::discrete(3), dict_of({{"b", ValueTree::text("")}})}),
       at_root("dict missing key a")},
      {"arity names the value's count, then the spec's",
       tuple_record({discrete_record(2), discrete_record(2)}),
       ValueTree::tuple({ValueTree::discrete(0), ValueTree::discrete(0), ValueTree::discrete(0)}),
       at_root("tuple arity 3 != spec 2")},
      {"nested arity", tuple_record({tuple_record({discrete_record(2), discrete_record(2)})}),
       ValueTree::tuple({ValueTree::tuple({ValueTree::discrete(0)})}),
       at_root("tuple arity 1 != spec 2")},
      {"tensor under a Dict spec", dict_record({{"a", discrete_record(2)}}),
       ValueTree::tensor(f32_tensor({0.0})),
       at_root("composite spec but value is not the matching composite")},
      {"dict under a Tuple spec", tuple_record({}), dict_of({}),
       at_root("composite spec but value is not the matching composite")},
      {"tuple under a Dict nested in a Tuple", spec,
       ValueTree::tuple({ValueTree::discrete(3), ValueTree::tuple({})}),
       at_root("composite spec but value is not the matching composite")},
  };
  for (const Case& c : cases) {
    auto got = flatten_value(c.spec, c.value);
    // Reading error() is valid only when there is no value, so a case that wrongly succeeds has to
    // stop here.
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error(), c.want) << c.why;
  }
}

TEST(Flatten, LeafSpecsTakeAnyValueWhole) {
  const ValueTree dict = dict_of({{"k", ValueTree::discrete(1)}});
  const SpaceSpec box = box_record({1}, DType::Float32, UnboundedBounds{});
  // The Box spec does not match a dict, yet the result is one pointer to the whole dict, not to
  // its member "k".
  EXPECT_EQ(flatten_value(box, dict), (std::vector<const ValueTree*>{&dict}));
  // A spec without a kind does not descend into a composite value.
  const ValueTree tuple = ValueTree::tuple({ValueTree::discrete(1), ValueTree::discrete(2)});
  // The temporary spec may die after this statement, since the returned pointers refer to `tuple`
  // and not to the spec.
  EXPECT_EQ(flatten_value(kindless_record(), tuple), (std::vector<const ValueTree*>{&tuple}));
  // An empty Dict spec flattens any dict to no leaves.
  EXPECT_EQ(flatten_value(dict_record({}), dict), (std::vector<const ValueTree*>{}));
}

TEST(Unflatten, EmptyCompositesAndLeafCounts) {
  auto empty = unflatten_value(dict_record({}), {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_NE(empty->as_dict(), nullptr);
  EXPECT_TRUE(empty->as_dict()->empty());

  std::vector<ValueTree> one;
  // The empty Dict spec consumes no leaves, so a single one is already left over.
  one.push_back(ValueTree::discrete(1));
  EXPECT_EQ(unflatten_value(dict_record({}), std::move(one)).error(),
            at_root("more leaves than spec expects"));

  // Three leaves at three depths: the two supplied below fill the outer and the inner Discrete,
  // and the walk runs out at "x".
  const SpaceSpec three = tuple_record(
      {discrete_record(2), tuple_record({discrete_record(2), dict_record({{"x", discrete_record(2)}})})});
  std::vector<ValueTree> two;
  two.push_back(ValueTree::discrete(0));
  two.push_back(ValueTree::discrete(1));
  EXPECT_EQ(unflatten_value(three, std::move(two)).error(), at_root("fewer leaves than spec expects"));
}

TEST(Unflatten, LeavesArePlacedUncheckedAndLaterKeysWin) {
  std::vector<ValueTree> leaves;
  leaves.push_back(ValueTree::text("not a tensor"));
  const SpaceSpec box = box_record({1}, DType::Float32, UnboundedBounds{});
  auto placed = unflatten_value(box, std::move(leaves));
  ASSERT_TRUE(placed.has_value());
  ASSERT_NE(placed->as_text(), nullptr);
  // The misplaced text surfaces only here, in validation, after the rebuilding accepted it.
  EXPECT_EQ(validate_value(box, *placed).error, at_root("expected Box value"));

  std::vector<ValueTree> pair;
  pair.push_back(ValueTree::discrete(1));
  pair.push_back(ValueTree::discrete(2));
  // Both leaves are consumed, one per listed member, so the count matches; the second then
  // replaces the first under "k", leaving one entry with value 2.
  auto twice = unflatten_value(dict_record({{"k", discrete_record(3)}, {"k", discrete_record(3)}}),
                               std::move(pair));
  ASSERT_TRUE(twice.has_value());
  ASSERT_EQ(twice->as_dict()->size(), 1u);
  EXPECT_EQ(*twice->as_dict()->at("k").as_discrete(), 2);
}

TEST(Unflatten, FailureReleasesEveryLeaf) {
  const Tensor tensor = f32_tensor({1.0, 2.0});
  const SpaceSpec box = box_record({2}, DType::Float32, UnboundedBounds{});
  {
    std::vector<ValueTree> leaves;
    leaves.push_back(ValueTree::tensor(tensor));
    leaves.push_back(ValueTree::tensor(tensor));
    // Three owners share the storage: `tensor` itself and the two leaves.
    EXPECT_EQ(tensor.storage().use_count(), 3);
    // The first leaf is consumed into the built tree, the second left over.
    auto failed = unflatten_value(tuple_record({box}), std::move(leaves));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), at_root("more leaves than spec expects"));
    // Checked while `failed` is still in scope, so the count of 1 also shows that the error result
    // keeps no leaf alive.
    EXPECT_EQ(tensor.storage().use_count(), 1);
  }
}

}  // namespace leaves_test
}  // namespace tavrel::spaces
