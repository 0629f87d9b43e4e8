// The identity override: how it merges into the built PeerInfo, that every
// handshake built afterwards sees it, and that concurrent readers and
// writers always see one whole override.
#include "wire/peer_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wire/handshake.h"

namespace tavrel::wire {
namespace peer_info_test {

// An override with only what `fill` sets.
template <class Fill>
PeerInfoOverride given(Fill fill) {
  PeerInfoOverride o;
  fill(o);
  return o;
}

struct MergeRow {
  const char* what;
  PeerInfoOverride given;
  void (*expect)(core_pb::PeerInfo&);  // turns the built identity into the expected one
};

TEST(MergePeerInfoOverride, GivenValuesReplaceAndEmptyOnesKeep) {
  const MergeRow rows[] = {
      {"language replaced, empty os keeps the built value",
       given([](PeerInfoOverride& o) {
         o.language = "python";
         o.os = "";
       }),
       [](core_pb::PeerInfo& p) { p.language = "python"; }},
      {"every text given",
       PeerInfoOverride{"python", "3.10.12", "0.1.0rc8", "windows", "10.0", "amd64", {}, {}},
       [](core_pb::PeerInfo& p) {
         p.language = "python";
         p.language_version = "3.10.12";
         p.package_version = "0.1.0rc8";
         p.os = "windows";
         p.os_version = "10.0";
         p.arch = "amd64";
       }},
      {"framework_versions replaced whole",
       given([](PeerInfoOverride& o) { o.framework_versions = {{"numpy", "1.26"}, {"gymnasium", "1.0"}}; }),
       [](core_pb::PeerInfo& p) { p.framework_versions = {{"numpy", "1.26"}, {"gymnasium", "1.0"}}; }},
      {"extra merged per key: only the given entry changes, a new key is added",
       given([](PeerInfoOverride& o) { o.extra = {{"tavrel.build.source", "dev"}, {"host", "ci"}}; }),
       [](core_pb::PeerInfo& p) {
         p.extra["tavrel.build.source"] = "dev";
         p.extra["host"] = "ci";
       }},
      {"an empty override changes nothing", PeerInfoOverride{}, [](core_pb::PeerInfo&) {}},
  };
  for (const MergeRow& row : rows) {
    core_pb::PeerInfo expected = built_peer_info("tavrel-env");
    row.expect(expected);
    core_pb::PeerInfo merged = built_peer_info("tavrel-env");
    merge_peer_info_override(merged, row.given);
    EXPECT_EQ(merged, expected) << row.what;
  }
}

TEST(MergePeerInfoOverride, AGivenFrameworkMapDropsTheOldEntries) {
  core_pb::PeerInfo info = built_peer_info("tavrel-env");
  info.framework_versions = {{"torch", "2.3"}};
  merge_peer_info_override(info, given([](PeerInfoOverride& o) { o.framework_versions = {{"numpy", "1.26"}}; }));
  EXPECT_EQ(info.framework_versions, (core_pb::StringMap{{"numpy", "1.26"}}));
}

// The override is process-wide: each test puts back an empty one, which
// merges to nothing, so other tests in this binary see the built identity.
class PeerInfoOverrideSlot : public ::testing::Test {
 protected:
  void TearDown() override { set_peer_info_override(PeerInfoOverride{}); }
};

TEST_F(PeerInfoOverrideSlot, EveryLaterHandshakeSeesTheOverride) {
  set_peer_info_override(given([](PeerInfoOverride& o) {
    o.language = "python";
    o.extra = {{"tavrel.build.cohort", "x"}};
  }));
  const core_pb::PeerInfo info = local_peer_info(kModelComponent);
  EXPECT_EQ(info.component, "tavrel-model");
  EXPECT_EQ(info.language, "python");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.extra.at("tavrel.build.cohort"), "x");
  EXPECT_EQ(info.extra.at("tavrel.workflow.base"), "2026.06");
  EXPECT_EQ(handshake_request_base(kEnvComponent).peer_info->language, "python");

  set_peer_info_override(given([](PeerInfoOverride& o) { o.arch = "arm64"; }));
  const core_pb::PeerInfo replaced = local_peer_info(kModelComponent);
  EXPECT_EQ(replaced.language, "c++") << "a set replaces the whole override";
  EXPECT_EQ(replaced.arch, "arm64");
}

TEST_F(PeerInfoOverrideSlot, ConcurrentReadersSeeOneWholeOverride) {
  // Each override carries the same tag in three places; a reader that saw a
  // half-written override would find them different.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const core_pb::PeerInfo info = local_peer_info(kEnvComponent);
        if (info.language == "c++") continue;  // before the first set
        const auto tag = info.extra.find("tag");
        if (tag == info.extra.end() || info.language_version != tag->second ||
            info.framework_versions.at("lib") != tag->second) {
          torn.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string tag = std::to_string(i);
      set_peer_info_override(given([&](PeerInfoOverride& o) {
        o.language = "python";
        o.language_version = tag;
        o.framework_versions = {{"lib", tag}};
        o.extra = {{"tag", tag}};
      }));
    }
  });
  writer.join();
  while (reads.load() < 100) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace peer_info_test
}  // namespace tavrel::wire
