/*
 * Checks placement through the debug text of the finished tree, and lookup through the returned
 * pointer or the exact error text. The placement table feeds short sequences of inputs to a tree
 * that starts unset, so the order of entries within a case matters. The lookup tests build their
 * trees directly and do not depend on placement.
 */
#include "adapters/payload_tree.h"

#include <gtest/gtest.h>

#include "adapters/testing/value_builders.h"

namespace tavrel::adapters {
namespace payload_tree_test {

using testing::path;

struct Placement {
  NodePath at;
  double payload;
};

// Places the numbers in order; the tree's diagnostic text, or the first
// error.
std::string placed(const std::vector<Placement>& placements) {
  // Starts unset so that the first placement decides whether the root is a List, a Map or the
  // payload itself.
  std::optional<Value> tree;
  for (const auto& p : placements) {
    // Stops at the first refusal, so the text of a failing case shows the error and not the partly
    // built tree.
    if (auto ok = place_payload(tree, p.at, Value::number(p.payload)); !ok) return "error: " + ok.error();
  }
  return tree ? value_debug_text(*tree) : "unset";
}

TEST(PlacePayload, BuildsTheInputTreeOrRefusesAConflict) {
  struct Case {
    const char* name;
    std::vector<Placement> placements;
    const char* expected;
  };
  // In the case where a hole is a Map, placing at [1] first fills index 0 with an empty Map, and
  // the path [0][0] then finds a Map where its second segment needs a List. The case that fills a
  // hole works because the last segment replaces whatever node is there.
  const Case cases[] = {
      {"root leaf is the whole tree", {{path({}), 1}}, "Number(1.0)"},
      {"two keys of the root", {{path({"a"}), 1}, {path({"b"}), 2}}, R"(Map({"a": Number(1.0), "b": Number(2.0)}))"},
      {"skipped index 0 leaves an empty Map hole", {{path({1}), 2}}, "List([Map({}), Number(2.0)])"},
      {"tuple inside a dict", {{path({"obs", 0}), 1}, {path({"obs", 1}), 2}},
       R"(Map({"obs": List([Number(1.0), Number(2.0)])}))"},
      {"dict inside a tuple, created on the way", {{path({0, "x"}), 1}, {path({2}), 3}},
       R"(List([Map({"x": Number(1.0)}), Map({}), Number(3.0)]))"},
      {"a later input fills a hole", {{path({1}), 2}, {path({0}), 1}}, "List([Number(1.0), Number(2.0)])"},
      {"second root input", {{path({}), 1}, {path({}), 2}},
       "error: two model inputs both target the root payload placement"},
      {"key under a list root", {{path({0}), 1}, {path({"x"}), 2}},
       "error: payload placement conflict: expected a Map to place key 'x'"},
      {"index under a map root", {{path({"x"}), 1}, {path({0}), 2}},
       "error: payload placement conflict: expected a List to place index [0]"},
      {"walk through a leaf", {{path({"a"}), 1}, {path({"a", "b"}), 2}},
       "error: payload placement conflict: expected a Map to place key 'b'"},
      {"a hole is a Map, not a List", {{path({1}), 2}, {path({0, 0}), 1}},
       "error: payload placement conflict: expected a List to place index [0]"},
      {"root after a keyed input", {{path({"a"}), 1}, {path({}), 2}},
       "error: two model inputs both target the root payload placement"},
  };
  for (const auto& c : cases) EXPECT_EQ(placed(c.placements), c.expected) << c.name;
}

TEST(PayloadNodeAt, FindsTheNodeOfAnInput) {
  ValueMap inner;
  inner.emplace("cam", Value::number(5));
  Value tree = Value::map({});
  // The tree is {"obs": [1, {"cam": 5}]}, so the path below crosses a Map, a List and another Map
  // before it reaches the 5.
  tree.as_map()->emplace("obs", Value::list({Value::number(1), Value::map(inner)}));
  // Only the input path steers the lookup; the text and the number beside it play no part.
  auto node = payload_node_at(tree, StackedInput{path({"obs", 1, "cam"}), "obs[1].cam", 2});
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ(*(*node)->as_number(), 5);
  **node = Value::text("replaced");
  EXPECT_EQ(*tree.as_map()->at("obs").as_list()->at(1).as_map()->at("cam").as_text(), "replaced")
      << "the node is the tree's own, not a copy";

  // With no segments the loop body does not run, and the address of the root itself comes back.
  auto root = payload_node_at(tree, StackedInput{path({}), "<root>", 2});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, &tree);
}

TEST(PayloadNodeAt, FailuresShowTheWholePath) {
  Value tree = Value::map({});
  tree.as_map()->emplace("obs", Value::list({Value::number(1)}));
  struct Case {
    NodePath at;
    const char* text;
  };
  // The last case stops at "k", because element 0 of "obs" is a number, yet its message still
  // shows the path down to "z".
  const Case cases[] = {
      {path({"cam"}), "payload path 'cam' is missing key 'cam'"},
      {path({0}), "payload path '[0]' expected a Tuple at [0], got a map"},
      {path({"obs", "x"}), "payload path 'obs.x' expected a Dict at 'x', got a list"},
      {path({"obs", 3}), "payload path 'obs[3]' index [3] is out of range (len 1)"},
      {path({"obs", 0, "k", "z"}), "payload path 'obs[0].k.z' expected a Dict at 'k', got a number"},
  };
  for (const auto& c : cases) {
    auto node = payload_node_at(tree, StackedInput{c.at, c.at.display(), 2});
    // Fatal on purpose: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(node.has_value()) << c.text;
    EXPECT_EQ(node.error(), c.text);
  }
}

}  // namespace payload_tree_test
}  // namespace tavrel::adapters
