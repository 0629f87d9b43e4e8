// The viewer core on a manual clock: the throttle, the measured draw rate,
// the HUD, the sources and the user's requests, and the warnings of
// backends that cannot start.
#include "viewer/viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "viewer/encode_frame_image.h"
#include "viewer/http_server.h"

namespace tavrel::viewer {
namespace viewer_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Widening the width first makes the whole product a size_t; a 2 by 2 frame of 3 channels takes 12
// bytes.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint8_t v) {
  return std::vector<std::uint8_t>(std::size_t{w} * h * channels, v);
}

// The format and quality must match what the fixture's open passes to viewer_open, since the tests
// compare these bytes with the stored page frame for equality.
std::vector<std::uint8_t> encoded_jpeg(std::uint8_t v) {
  const RgbFrame frame{2, 2, solid(2, 2, 3, v)};
  return encode_frame_image(frame, /*as_png=*/false, 75).value();
}

// The clock is a member of the fixture, so it outlives a viewer held in a test body, as
// viewer_open requires. Time moves only when a test advances it, which makes the throttle's limits
// exact to the nanosecond.
class ViewerCore : public ::testing::Test {
 protected:
  // A failed open is recorded without ending the test and gives a null pointer.
  std::unique_ptr<Viewer> open(std::vector<ViewerBackend> backends, std::uint32_t fps = 30) {
    auto viewer = viewer_open(backends, fps, /*use_png=*/false, 75, clock_);
    EXPECT_TRUE(viewer.has_value());
    return viewer ? std::move(*viewer) : nullptr;
  }
  void feed(Viewer& viewer, std::uint8_t v, std::uint32_t channels = 3) {
    const auto bytes = solid(2, 2, channels, v);
    viewer_feed_frame(viewer, bytes, 2, 2, channels);
  }

  base::ManualClock clock_;
};

TEST(DrawInterval, OneOverTheRateToTheNearestNanosecond) {
  // A rate of 0 counts as 1. For 7, 142 857 142.86 ns rounds up to ...143; for 4 000 000 000, a
  // quarter of a nanosecond rounds to 0, an interval that holds no frame back.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> rows = {
      {30, 33'333'333}, {0, 1'000'000'000}, {1, 1'000'000'000}, {7, 142'857'143},
      // 2.5 ns: the tie goes to the even neighbour.
      {400'000'000, 2}, {4'000'000'000u, 0}};
  for (const auto& [fps, ns] : rows) EXPECT_EQ(draw_interval_for(fps), nanoseconds(ns)) << fps;
}

TEST_F(ViewerCore, FramesInsideTheIntervalAreDroppedBeforeAnyWork) {
  auto viewer = open({ViewerBackend::http(0)});
  ASSERT_TRUE(viewer && viewer->http);
  EXPECT_TRUE(viewer_wants_frame(*viewer));
  feed(*viewer, 10);
  EXPECT_EQ(viewer->shared->frame_bytes(), encoded_jpeg(10));
  clock_.advance_monotonic(milliseconds(10));
  EXPECT_FALSE(viewer_wants_frame(*viewer));
  feed(*viewer, 200);
  EXPECT_EQ(viewer->shared->frame_bytes(), encoded_jpeg(10)) << "the second frame is dropped";
  // Together with the 10 ms already passed this makes 33 333 332 ns, one short of the interval.
  // The dropped frame did not restart the count, which still runs from the first.
  clock_.advance_monotonic(nanoseconds(33'333'333) - milliseconds(10) - nanoseconds(1));
  EXPECT_FALSE(viewer_wants_frame(*viewer));
  clock_.advance_monotonic(nanoseconds(1));
  EXPECT_TRUE(viewer_wants_frame(*viewer)) << "33 333 333 ns after the first frame";
  feed(*viewer, 200);
  EXPECT_EQ(viewer->shared->frame_bytes(), encoded_jpeg(200));

  // A two-channel frame is not shown but takes its slot.
  clock_.advance_monotonic(milliseconds(40));
  // 40 ms is past the interval, so the frame gets through the throttle and is dropped only
  // afterwards, for its shape.
  feed(*viewer, 50, /*channels=*/2);
  EXPECT_EQ(viewer->shared->frame_bytes(), encoded_jpeg(200));
  EXPECT_FALSE(viewer_wants_frame(*viewer));

  // A clock that goes back counts as no time at all.
  clock_.advance_monotonic(-milliseconds(500));
  // The last draw now lies 500 ms ahead of the clock; the negative difference is taken as zero,
  // which is below the interval.
  EXPECT_FALSE(viewer_wants_frame(*viewer));
  feed(*viewer, 90);
  EXPECT_EQ(viewer->shared->frame_bytes(), encoded_jpeg(200));
}

TEST_F(ViewerCore, TheDrawRateIsAnAverageOfTheDrawnIntervals) {
  auto viewer = open({});
  feed(*viewer, 1);
  // The first frame has no earlier one to measure from.
  EXPECT_EQ(viewer_draw_fps(*viewer), 0);
  clock_.advance_monotonic(milliseconds(50));
  feed(*viewer, 1);
  // The first interval, 50 ms, sets the rate outright at 20 instead of being averaged with the
  // initial 0.
  EXPECT_DOUBLE_EQ(viewer_draw_fps(*viewer), 20);
  clock_.advance_monotonic(milliseconds(10));
  feed(*viewer, 1);  // throttled: no interval is measured
  clock_.advance_monotonic(milliseconds(90));
  feed(*viewer, 1);
  // The interval runs from the last drawn frame, 10 + 90 = 100 ms, a rate of 10. The average is
  // over rates: 0.85 * 20 + 0.15 * 10 = 18.5.
  EXPECT_NEAR(viewer_draw_fps(*viewer), 18.5, 1e-9);

  // The HUD shows the measured rate, not the caller's.
  HudRecord hud;
  hud.fps = 99;
  hud.step = 7;
  hud.outcome = "running";
  viewer_set_hud(*viewer, hud);
  EXPECT_NEAR(viewer->shared->hud().fps, 18.5, 1e-9);
  EXPECT_EQ(viewer->shared->hud().step, 7);
  EXPECT_EQ(viewer->shared->hud().outcome, "running");
  EXPECT_TRUE(viewer->shared->frame_bytes().empty()) << "without the page nothing is encoded";
}

TEST_F(ViewerCore, RateZeroDrawsOncePerSecond) {
  auto viewer = open({}, /*fps=*/0);
  feed(*viewer, 1);
  clock_.advance_monotonic(nanoseconds(999'999'999));
  EXPECT_FALSE(viewer_wants_frame(*viewer));
  clock_.advance_monotonic(nanoseconds(1));
  EXPECT_TRUE(viewer_wants_frame(*viewer));
}

TEST_F(ViewerCore, SourcesSelectionAndRequests) {
  auto viewer = open({});
  // A default past the end is brought down to the last label: min(7, 3 - 1) = 2.
  viewer_set_sources(*viewer, {"front", "wrist", "top"}, 7);
  EXPECT_EQ(viewer->shared->selected(), 2u);
  EXPECT_EQ(viewer_selected_source(*viewer), "top");
  EXPECT_EQ(viewer->shared->sources(), (std::vector<std::string>{"front", "wrist", "top"}));
  // An empty list has no last index to clamp to, so 0 is stored, and it still reads as no
  // selection.
  viewer_set_sources(*viewer, {}, 5);
  EXPECT_EQ(viewer->shared->selected(), 0u);
  EXPECT_EQ(viewer_selected_source(*viewer), std::nullopt);

  EXPECT_FALSE(viewer_take_skip(*viewer));
  viewer->shared->request_skip();
  EXPECT_TRUE(viewer_take_skip(*viewer));
  EXPECT_FALSE(viewer_take_skip(*viewer)) << "one request, one skip";
  EXPECT_FALSE(viewer_should_quit(*viewer));
  viewer->shared->request_quit();
  EXPECT_TRUE(viewer_should_quit(*viewer));
  EXPECT_TRUE(viewer_warnings(*viewer).empty());
  viewer_close(std::move(viewer));
}

TEST_F(ViewerCore, BackendsThatCannotStartBecomeWarningsInListOrder) {
  // This listener keeps its port until the test ends, so the viewer's own attempt to bind the same
  // port must fail.
  auto taken = HttpServer::listen(0);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  const std::uint16_t port = (*taken)->port();
  // The first warning depends on the test's terminal being one that cannot be taken over.
  auto viewer = open({ViewerBackend::terminal(), ViewerBackend::http(port)});
  ASSERT_TRUE(viewer);
  const std::vector<std::string> warnings = viewer_warnings(*viewer);
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "terminal backend unavailable (stdout not a TTY?)");
  const std::string prefix = "HTTP backend failed to bind port " + std::to_string(port) + ": ";
  // The reason after the prefix only has to be present; its wording is not checked.
  EXPECT_TRUE(warnings[1].starts_with(prefix) && warnings[1].size() > prefix.size()) << warnings[1];
  EXPECT_EQ(viewer->http, nullptr);
  // The viewer goes on without them.
  feed(*viewer, 3);
  viewer_set_sources(*viewer, {"a"}, 0);
  EXPECT_EQ(viewer_selected_source(*viewer), "a");
}

}  // namespace viewer_test
}  // namespace tavrel::viewer
