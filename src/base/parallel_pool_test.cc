/*
 * Exercises the pool's map forms on small pools, with results checked against values computed from
 * the index alone, so a misplaced or lost item shows up. Most cases build their own pool, whose
 * destructor joins its workers at the end of the test. Lambdas that write shared state guard it
 * with a mutex or an atomic, because items run on the caller and the workers at the same time.
 */
#include "base/parallel_pool.h"

#include <atomic>
#include <expected>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::base {
namespace parallel_pool_test {

TEST(ParallelPoolTest, MapReturnsResultsInIndexOrder) {
  ParallelPool pool(3);
  auto squares = pool.map(1000, [](std::size_t i) { return i * i; });
  ASSERT_EQ(squares.size(), 1000u);
  for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);
  EXPECT_TRUE(pool.map(0, [](std::size_t i) { return i; }).empty());
}

TEST(ParallelPoolTest, WorkIsSharedWithTheWorkers) {
  ParallelPool pool(3);
  std::mutex m;
  std::set<std::thread::id> seen;
  // The sleep keeps the caller from draining the batch before a worker wakes: alone it would need
  // at least 64 × 2 ms = 128 ms. It comes before the lock, so items overlap instead of sleeping in
  // turn.
  pool.map(64, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(m);
    seen.insert(std::this_thread::get_id());
    return 0;
  });
  EXPECT_GT(seen.size(), 1u);
}

TEST(ParallelPoolTest, NestedMapsCompleteOnTwoThreads) {
  // Every worker ends up inside an outer item waiting on its inner batch; the
  // callers drive their own batches, so nothing waits for a free worker.
  ParallelPool pool(2);
  auto sums = pool.map(16, [&](std::size_t i) {
    auto inner = pool.map(16, [&](std::size_t j) {
      // Each innermost value encodes its three indices, so i = 2, j = 3 gives 230 + 231 + 232 +
      // 233 = 926.
      auto innermost = pool.map(4, [&](std::size_t k) { return i * 100 + j * 10 + k; });
      return std::accumulate(innermost.begin(), innermost.end(), std::size_t{0});
    });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  for (std::size_t i = 0; i < 16; ++i) {
    std::size_t want = 0;
    for (std::size_t j = 0; j < 16; ++j)
      for (std::size_t k = 0; k < 4; ++k) want += i * 100 + j * 10 + k;
    ASSERT_EQ(sums[i], want) << i;
  }
}

TEST(ParallelPoolTest, TryMapStopsEarlyAndReportsTheLowestFailedIndex) {
  ParallelPool pool(3);
  std::atomic<int> started{0};
  auto r = pool.try_map(100'000, [&](std::size_t i) -> std::expected<int, std::string> {
    ++started;
    // Two neighbouring items fail, and either may record its error first; try_map keeps the
    // smaller index, so the text is that of item 10 in both orders.
    if (i == 10 || i == 11) return std::unexpected("bad leaf " + std::to_string(i));
    return static_cast<int>(i);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "bad leaf 10");
  EXPECT_LT(started.load(), 100'000) << "items after the failure must not all run";
}

TEST(ParallelPoolTest, TryMapSucceedsWithEveryValue) {
  ParallelPool pool(2);
  auto r = pool.try_map(50, [](std::size_t i) -> std::expected<std::string, int> { return std::to_string(i); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->front(), "0");
  EXPECT_EQ(r->back(), "49");
}

TEST(ParallelPoolTest, ChunksCoverTheRangeInOrder) {
  ParallelPool pool(2);
  // Ten items in chunks of 4 make (10 + 3) / 4 = 3 chunks, and the last end is cut from 12 to 10.
  auto spans = pool.map_chunks(10, 4, [](std::size_t b, std::size_t e) { return std::pair{b, e}; });
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(spans, (std::vector<P>{{0, 4}, {4, 8}, {8, 10}}));
  // Chunks begin at 0, 3, 6 and 9; those at 6 and 9 fail, and 6 belongs to the lower chunk index.
  auto failed = pool.try_map_chunks(10, 3, [](std::size_t b, std::size_t) -> std::expected<std::size_t, std::size_t> {
    if (b >= 6) return std::unexpected(b);
    return b;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), 6u);
}

TEST(ParallelPoolTest, AnItemsExceptionReachesTheCaller) {
  ParallelPool pool(2);
  EXPECT_THROW(pool.map(100,
                        [](std::size_t i) {
                          if (i == 50) throw std::runtime_error("item failed");
                          return i;
                        }),
               std::runtime_error);
  // The pool stays usable.
  EXPECT_EQ(pool.map(3, [](std::size_t i) { return i; }).size(), 3u);
}

TEST(ParallelPoolTest, APoolWithoutWorkersRunsOnTheCaller) {
  ParallelPool pool(0);
  auto self = std::this_thread::get_id();
  auto ids = pool.map(5, [](std::size_t) { return std::this_thread::get_id(); });
  // With no workers, the calling thread is the only one that can claim items.
  for (auto id : ids) EXPECT_EQ(id, self);
  EXPECT_GE(ParallelPool::global().map(4, [](std::size_t i) { return i; }).size(), 4u);
}

}  // namespace parallel_pool_test
}  // namespace tavrel::base
