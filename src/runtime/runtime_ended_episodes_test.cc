// The record of episodes the driver truncated itself: a report of one is
// taken once, and the record stays bounded.
#include "runtime/runtime_ended_episodes.h"

#include <string>

#include <gtest/gtest.h>

namespace tavrel::runtime {
namespace {

TEST(RuntimeEndedEpisodes, AReportOfAnEpisodeTheDriverEndedIsTakenOnce) {
  RuntimeEndedEpisodes ended;
  ended.remember("ep-a");
  ended.remember("");  // nothing could be matched to it
  EXPECT_FALSE(ended.take_report("ep-b")) << "the environment's own end";
  EXPECT_FALSE(ended.take_report(""));
  EXPECT_TRUE(ended.take_report("ep-a"));
  EXPECT_FALSE(ended.take_report("ep-a")) << "a second report is the environment's";
  EXPECT_EQ(ended.size(), 0u);
}

TEST(RuntimeEndedEpisodes, PastItsCapTheOldestIdsAreForgotten) {
  RuntimeEndedEpisodes ended;
  const std::size_t total = RuntimeEndedEpisodes::kCap + 10;
  for (std::size_t i = 0; i < total; ++i) ended.remember("ep-" + std::to_string(i));
  EXPECT_EQ(ended.size(), RuntimeEndedEpisodes::kCap);
  EXPECT_FALSE(ended.take_report("ep-0"));
  EXPECT_FALSE(ended.take_report("ep-9"));
  EXPECT_TRUE(ended.take_report("ep-10"));
  EXPECT_TRUE(ended.take_report("ep-" + std::to_string(total - 1)));
  // Ids already taken count against the cap until they leave the queue, so
  // it stays bounded however the reports interleave.
  for (std::size_t i = 0; i < 3 * RuntimeEndedEpisodes::kCap; ++i) {
    const std::string id = "late-" + std::to_string(i);
    ended.remember(id);
    ASSERT_TRUE(ended.take_report(id));
  }
  EXPECT_LE(ended.size(), RuntimeEndedEpisodes::kCap);
}

}  // namespace
}  // namespace tavrel::runtime
