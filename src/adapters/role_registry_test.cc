/*
 * Pins the lookup rules and the contents of the role table. One test runs near-miss spellings
 * through all three lookup functions, which must agree with each other; the other samples width
 * rules, descriptions, positions and the uniqueness of names.
 */
#include "adapters/role_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrel::adapters {
namespace role_registry_test {

struct RoleCase {
  const char* role;
  bool in_registry;
  bool known;
};

TEST(RoleRegistryLookup, ExactMatchOnly) {
  // The near misses differ from a real role by case, a trailing space or one extra letter; the
  // rest probe the edge of the "x/" namespace.
  const RoleCase cases[] = {
      {"image/primary", true, true},   {"Image/primary", false, false}, {"image/primary ", false, false},
      {"action/gripper", true, true},  {"action/gripperx", false, false}, {"action/gripper_2", true, true},
      {"x/anything", false, true},     {"x/", false, true},             {"x", false, false},
      {"", false, false},              {"X/thing", false, false},       {"/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_in_registry(c.role), c.in_registry) << c.role;
    EXPECT_EQ(is_known_role(c.role), c.known) << c.role;
    EXPECT_EQ(role_registry_entry(c.role).has_value(), c.in_registry) << c.role;
  }
}

TEST(RoleRegistryLookup, WidthKindsAndStoredOrder) {
  EXPECT_EQ(role_registry_entry("proprio/eef_pos")->width, (RoleWidth{RoleWidthKind::Fixed, 3}));
  EXPECT_EQ(role_registry_entry("proprio/eef_rot")->width, (RoleWidth{RoleWidthKind::Rotation, 0}));
  EXPECT_EQ(role_registry_entry("proprio/joint_pos")->width, (RoleWidth{RoleWidthKind::Free, 0}));
  EXPECT_EQ(role_registry_entry("action/gripper")->description, "gripper command");
  const auto table = role_registry();
  // A fatal check, so that table[7] below is not read from a shorter span.
  ASSERT_EQ(table.size(), 20u);
  EXPECT_EQ(table.front().name, "image/primary");
  EXPECT_EQ(table[7].name, "image/wrist");
  EXPECT_EQ(table.back().name, "action/gripper_2");
  // The set drops repeats, so 20 names here means no role is listed twice.
  std::set<std::string_view> names;
  for (const auto& e : table) names.insert(e.name);
  EXPECT_EQ(names.size(), 20u);
}

}  // namespace role_registry_test
}  // namespace tavrel::adapters
