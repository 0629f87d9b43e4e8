// UUIDv7 identifier texts: layout, clock, uniqueness.
#include "wire/uuid_v7.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrel::wire {
namespace uuid_v7_test {

// Tests the identifier text from two sides: format_uuid_v7 with fixed parts against exact strings,
// and new_uuid_v7_string by properties, since its output differs each time. expect_canonical_v7
// checks the shape, and timestamp_of reads the milliseconds back for comparison with unix_ms_now.
std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Checks the canonical lower-case 8-4-4-4-12 form, version 7 and variant 10xx.
void expect_canonical_v7(const std::string& id) {
  // Leaves this helper on a wrong length, so the fixed indexes below stay in range.
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << "version nibble: " << id;
  // Bits 10 followed by two free bits give 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "variant 10xx: " << id;
}

// Joins the first 8 and next 4 hex digits, 48 bits, skipping the hyphen at index 8.
std::uint64_t timestamp_of(const std::string& id) {
  return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

TEST(FormatUuidV7, LayoutFromParts) {
  const std::array<std::uint8_t, 10> ones{0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff};
  const std::array<std::uint8_t, 10> zeros{};
  // Random bits on the version and variant positions are overwritten.
  EXPECT_EQ(format_uuid_v7(0x0123456789ab, ones), "01234567-89ab-7fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v7(0x0123456789ab, zeros), "01234567-89ab-7000-8000-000000000000");
  EXPECT_EQ(format_uuid_v7(0xffff000000000001, zeros), "00000000-0001-7000-8000-000000000000")
      << "only the low 48 bits of the timestamp are kept";
}

TEST(NewUuidV7String, CanonicalWithTimestampInsideTheCallWindow) {
  const std::uint64_t before = unix_ms_now();
  const std::string id = new_uuid_v7_string();
  const std::uint64_t after = unix_ms_now();
  expect_canonical_v7(id);
  // Both bounds are inclusive because all three clock reads can fall in one millisecond.
  EXPECT_GE(timestamp_of(id), before);
  EXPECT_LE(timestamp_of(id), after);
}

TEST(NewUuidV7String, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::mutex mutex;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Collected locally so that the lock is held only for the merge and the threads really mint
      // side by side.
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i) mine.push_back(new_uuid_v7_string());
      std::lock_guard lock(mutex);
      ids.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  // The set drops duplicates, so 16000 entries mean that no id repeated.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& id : ids) {
    expect_canonical_v7(id);
    if (HasFailure()) break;
  }
}

}  // namespace uuid_v7_test
}  // namespace tavrel::wire
