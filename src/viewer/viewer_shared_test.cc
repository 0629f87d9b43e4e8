/*
 * Exercises the shared state alone, on one thread and without a viewer or backend. The tests cover
 * what a new object holds, how a stored index reads once the list under it changes, and how
 * repeated requests behave. Each builds its own objects, so their order does not matter.
 */
#include "viewer/viewer_shared.h"

#include <gtest/gtest.h>

namespace tavrel::viewer {
namespace viewer_shared_test {

TEST(ViewerShared, OpensEmptyWithTheChosenFrameType) {
  ViewerShared png(true);
  ViewerShared jpeg(false);
  EXPECT_EQ(png.content_type(), "image/png");
  EXPECT_EQ(jpeg.content_type(), "image/jpeg");
  EXPECT_TRUE(png.frame_bytes().empty());
  EXPECT_TRUE(png.sources().empty());
  EXPECT_EQ(png.selected(), 0u);
  EXPECT_FALSE(png.quit_requested());
  EXPECT_FALSE(png.take_skip());
  const HudRecord hud = png.hud();
  EXPECT_EQ(hud, HudRecord{});
  EXPECT_EQ(hud.seed, -1) << "no seed";
  EXPECT_EQ(hud.outcome, "");
  EXPECT_EQ(hud.step, 0);
  EXPECT_EQ(hud.chunk_len, 0);
}

TEST(ViewerShared, SelectionPastTheListReadsAsNone) {
  ViewerShared shared(true);
  EXPECT_EQ(shared.selected_source(), std::nullopt) << "index 0 of an empty list";
  shared.set_sources({"cam0", "cam1", "wrist"});
  shared.select(2);
  EXPECT_EQ(shared.selected_source(), "wrist");
  // Index 2 now meets a list of one label, and 2 >= 1 reads as no selection.
  shared.set_sources({"cam0"});
  EXPECT_EQ(shared.selected(), 2u) << "the index is kept";
  EXPECT_EQ(shared.selected_source(), std::nullopt);
}

TEST(ViewerShared, SkipIsConsumedOnceQuitStays) {
  ViewerShared shared(false);
  shared.request_skip();
  // The flag is already set, so two requests before a take count as one.
  shared.request_skip();
  EXPECT_TRUE(shared.take_skip());
  EXPECT_FALSE(shared.take_skip());
  shared.request_quit();
  EXPECT_TRUE(shared.quit_requested());
  EXPECT_TRUE(shared.quit_requested());
}

}  // namespace viewer_shared_test
}  // namespace tavrel::viewer
