/*
 * Checks how paths are shown: the empty path, keys alone, a leading index, and an index appended
 * with node_path_child, where the bracket follows the key without a dot.
 */
#include "adapters/node_path.h"

#include <gtest/gtest.h>

namespace tavrel::adapters {
namespace node_path_test {

TEST(NodePath, DisplayJoinsKeysWithDotsAndWritesIndicesInBrackets) {
  EXPECT_EQ(node_path_display(NodePath{}), "<root>");
  EXPECT_EQ(node_path_display(NodePath{{std::string("obs"), std::string("cam")}}), "obs.cam");
  EXPECT_EQ(node_path_display(NodePath{{std::uint64_t{0}, std::string("x")}}), "[0].x");
  EXPECT_EQ(node_path_display(node_path_child(NodePath{{std::string("obs")}}, std::uint64_t{2})),
            "obs[2]");
}

}  // namespace node_path_test
}  // namespace tavrel::adapters
