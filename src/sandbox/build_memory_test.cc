// Build memory: the limit chosen from the setting, host memory, builder
// names, and the builder creation race.
#include "sandbox/build_memory.h"
#include "sandbox/buildx_builder.h"

#include "sandbox/testing/docker_stub.h"
#include "sandbox/testing/path_override.h"
#include "sandbox/testing/temp_dir.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace build_memory_test {

namespace fs = std::filesystem;

// Each test runs with a temporary bin directory on PATH whose sysctl is a stub. The override is
// declared after the directory, so it is destroyed first and PATH stops naming the directory
// before that goes.
class BuildMemory : public ::testing::Test {
 protected:
  // A meminfo file with this MemTotal line (kB), and a sysctl that fails, so
  // only the file decides.
  fs::path meminfo(const std::string& text) {
    // The counter gives every call its own file, so one test can hold several at once: meminfo1
    // and meminfo2 in the limit table.
    const fs::path path = dir_.path() / ("meminfo" + std::to_string(++files_));
    testing::write_script(path, text);
    return path;
  }
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    testing::write_script(dir_.path() / "bin" / "sysctl", "#!/bin/sh\nexit 1\n");
    path_ = std::make_unique<testing::PathOverride>(dir_.path() / "bin");
  }
  testing::TempDir dir_;
  std::unique_ptr<testing::PathOverride> path_;
  int files_ = 0;
};

TEST_F(BuildMemory, LimitTable) {
  // 16777216 kB is 16 GiB; less the 8 GiB reserve, 8 GiB or 8589934592 bytes remain. The MemFree
  // line in front shows that the entry is found by its name.
  const fs::path gib16 = meminfo("MemFree: 1 kB\nMemTotal:       16777216 kB\n");
  // 10485760 kB is 10 GiB. Only 2 GiB would remain after the reserve, so the 4 GiB floor,
  // 4294967296, applies. The carriage return must not spoil the number.
  const fs::path gib10 = meminfo("MemTotal: 10485760 kB\r\n");
  // With no file and a failing sysctl nothing can be measured: 12 GiB assumed less 8 GiB gives 4
  // GiB, which is also the floor.
  const fs::path none = dir_.path() / "absent";
  const std::string refused = "build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got ";
  struct Row {
    std::optional<std::string> text;
    fs::path meminfo;
    std::optional<std::string> limit;
    std::string error;
  };
  // Keywords match in any case, but an accepted size keeps its own: "20G" stays "20G". The last
  // row shows that a refused text is trimmed first and then quoted with its inner quotes escaped.
  const std::vector<Row> rows = {
      {std::nullopt, none, std::nullopt, ""},
      {"OFF", none, std::nullopt, ""},
      {"None", none, std::nullopt, ""},
      {" unbounded ", none, std::nullopt, ""},
      {"auto", gib16, "8589934592", ""},
      {" AUTO ", gib10, "4294967296", ""},
      {"auto", none, "4294967296", ""},  // unmeasurable: 12 GiB assumed
      {"20G", none, "20G", ""},
      {" 1.5g ", none, "1.5g", ""},
      {"20gb", none, "20gb", ""},
      {"512", none, "512", ""},
      {"0g", none, std::nullopt, refused + "\"0g\""},
      {"-1g", none, std::nullopt, refused + "\"-1g\""},
      {"g", none, std::nullopt, refused + "\"g\""},
      {"b", none, std::nullopt, refused + "\"b\""},
      {"20x", none, std::nullopt, refused + "\"20x\""},
      {"20bb", none, std::nullopt, refused + "\"20bb\""},
      {"  \"q\"\t", none, std::nullopt, refused + "\"\\\"q\\\"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.value_or("<absent>"));
    const auto limit = build_memory_limit(row.text, row.meminfo);
    if (row.error.empty()) {
      // The result has two layers: a value holding nothing means no limit, while an error means a
      // refused setting. The message is evaluated only when the assertion fails, which is when an
      // error exists to read.
      ASSERT_TRUE(limit.has_value()) << limit.error().full_text();
      EXPECT_EQ(*limit, row.limit);
    } else {
      ASSERT_FALSE(limit.has_value());
      EXPECT_EQ(limit.error().full_text(), row.error);
    }
  }
}

TEST_F(BuildMemory, TotalMemoryFromMeminfoElseSysctl) {
  // A leading plus sign is accepted, and kB are scaled by 1024: 2 becomes 2048.
  EXPECT_EQ(total_memory_bytes(meminfo("MemTotal: +2 kB\n")), 2048u);
  EXPECT_EQ(total_memory_bytes(meminfo("MemTotal:\nMemTotal: 5 kB\n")), std::nullopt) << "only the first line counts";
  EXPECT_EQ(total_memory_bytes(meminfo("MemTotal: x kB\n")), std::nullopt);
  // This stub answers only for exactly `-n hw.memsize`, and pads the number to show that it is
  // trimmed. The value is already in bytes, so it is not scaled.
  testing::write_script(dir_.path() / "bin" / "sysctl", "#!/bin/sh\n[ \"$1 $2\" = '-n hw.memsize' ] && echo ' 17179869184 '\n");
  EXPECT_EQ(total_memory_bytes(dir_.path() / "absent"), 17179869184u);
  EXPECT_EQ(total_memory_bytes(meminfo("Other: 1\n")), 17179869184u);
  // A sysctl that succeeds but prints a sign without digits still counts as no measurement.
  testing::write_script(dir_.path() / "bin" / "sysctl", "#!/bin/sh\necho +\n");
  EXPECT_EQ(total_memory_bytes(dir_.path() / "absent"), std::nullopt);
}

TEST(MemorySlug, OneCharacterForEachCharacter) {
  EXPECT_EQ(memory_slug("20G"), "20g");
  EXPECT_EQ(memory_slug("1.5g"), "1-5g");
  EXPECT_EQ(memory_slug("8589934592"), "8589934592");
  // The space gives one dash and the two-byte letter after it gives one more, not two, so four
  // characters stay four.
  EXPECT_EQ(memory_slug("2 \xC3\xA9g"), "2--g");
  EXPECT_EQ(build_builder_name("20G"), "tavrel-build-20g");
}

TEST(EnsureBuildBuilder, ExistingCreatedOrLostTheRace) {
  using testing::StubAnswer;
  struct Row {
    const char* why;
    std::vector<StubAnswer> inspects;
    std::optional<StubAnswer> create;
    std::vector<std::string> calls;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"an existing builder", {{"", "", 0}}, std::nullopt, {"buildx inspect"}, ""},
      {"created", {{"", "", 1}}, StubAnswer{"", "", 0}, {"buildx inspect", "buildx create"}, ""},
      {"lost the race: the second inspect finds it", {{"", "", 1}, {"", "", 0}}, StubAnswer{"", "exists", 1},
       {"buildx inspect", "buildx create", "buildx inspect"}, ""},
      {"create failed and nothing is there", {{"", "", 1}}, StubAnswer{"", "no driver", 1},
       {"buildx inspect", "buildx create", "buildx inspect"},
       "failed to create bounded docker buildx builder:\nstderr:\nno driver"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    testing::DockerStub stub;
    for (const auto& a : row.inspects) stub.answer("buildx inspect", a);
    if (row.create) stub.answer("buildx create", *row.create);
    const auto name = ensure_build_builder("8589934592");
    EXPECT_EQ(stub.subcommands(), row.calls);
    if (row.error.empty()) {
      EXPECT_EQ(name.value(), "tavrel-build-8589934592");
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().full_text(), row.error);
    }
  }
}

}  // namespace build_memory_test
}  // namespace tavrel::sandbox
