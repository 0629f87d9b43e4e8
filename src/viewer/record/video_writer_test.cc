/*
 * Tests the video writer end to end, with a real encoder thread and real files. Synthetic frames
 * go through video_writer_write_frame, a finish or a drop ends the recording, and the file is read
 * back and checked box by box; some tests also have ffprobe, ffmpeg and dav1d decode it. Frame
 * errors are expected at the finish, since frames are examined on the encoder thread and not by
 * the write. Each test has its own ScratchDir, declared before any writer so that it is removed
 * after the writer is gone.
 */
#include "viewer/record/video_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "viewer/record/testing/mp4_box_reader.h"
#include "viewer/record/testing/mp4_layout_checks.h"
#include "viewer/record/testing/peer_programs.h"

// g++ announces AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_VIDEO_WRITER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test needs an #if of its own: a preprocessor without __has_feature could not parse
// the call if it stood on the #elif line.
#define TAVREL_VIDEO_WRITER_TEST_SANITIZED 1
#endif
#endif
#ifndef TAVREL_VIDEO_WRITER_TEST_SANITIZED
// Defined as 0 and not left undefined, because the fork test reads the macro as a value in an
// ordinary if.
#define TAVREL_VIDEO_WRITER_TEST_SANITIZED 0
#endif

namespace tavrel::viewer {
namespace video_writer_test {

using Bytes = std::vector<std::uint8_t>;
using testing::have_program;
using testing::read_file_bytes;
using testing::run_command;
using testing::ScratchDir;
using testing::shell_quote;

// Frames with motion and texture, so the encoder makes inter frames.
Bytes moving_frame(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int t) {
  Bytes out(static_cast<std::size_t>(width) * height * channels);
  // The seed depends on t alone, so frame t is the same in every run while neighbouring frames
  // differ in their noise.
  std::uint32_t noise = 99u + static_cast<std::uint32_t>(t);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * width + x) * channels];
      for (std::uint32_t c = 0; c < channels; ++c) {
        // A gradient that moves on by 3 levels per frame, with noise confined to the low four
        // bits. For x = 1, y = 0, c = 0, t = 2 the base is 4 + 6 = 10, and the XOR leaves a value
        // from 0 to 15. Larger sums wrap at 256 in the cast.
        p[c] = static_cast<std::uint8_t>((x * 4 + static_cast<std::uint32_t>(t) * 3 + c * 60 + y) ^ ((noise >> 24) & 15));
      }
    }
  }
  return out;
}

// The length of `pixel` sets the channel count, so callers must pass the same count to the write.
Bytes solid_frame(std::uint32_t width, std::uint32_t height, const Bytes& pixel) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(width) * height * pixel.size());
  for (std::uint32_t i = 0; i < width * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

// Records `frames` frames made by `make(t)` and finishes.
template <class Make>
std::expected<RecordingSummary, RecordError> record(const std::filesystem::path& path, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t fps, std::uint8_t quality,
                                                    int frames, std::uint32_t channels, Make make) {
  auto writer = video_writer_new(path, width, height, fps, quality);
  if (!writer) return std::unexpected(writer.error());
  for (int t = 0; t < frames; ++t) {
    // A write fails here only when the encoder thread is gone, and by then the write has already
    // joined it, so nothing is left to finish. A badly shaped frame does not show up here but in
    // the result of the finish.
    if (auto written = video_writer_write_frame(*writer, make(t), width, height, channels); !written) {
      return std::unexpected(written.error());
    }
  }
  return video_writer_finish(*writer);
}

std::map<std::string, std::string> ffprobe_stream(const std::filesystem::path& file) {
  // With -count_frames ffprobe decodes the stream, so nb_read_frames counts frames really read,
  // whereas nb_frames comes from the file's index. Comparing both catches an index that promises
  // more than the data holds.
  const auto probe = run_command(
      "ffprobe -v error -count_frames -select_streams v:0 "
      "-show_entries stream=codec_name,width,height,nb_frames,nb_read_frames,time_base "
      "-of default=noprint_wrappers=1 " + shell_quote(file));
  std::map<std::string, std::string> fields;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // Lines without an equals sign, such as error messages mixed in from standard error, are
    // passed over. A field that is absent then reads as an empty string in the tests and fails its
    // comparison.
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

bool have_peers() { return have_program("ffprobe") && have_program("ffmpeg") && have_program("dav1d"); }
// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself.
#define TAVREL_REQUIRE_MEDIA_PEERS()                                                               \
  if (!have_peers()) GTEST_SKIP() << "ffprobe, ffmpeg or dav1d not found: install the Debian "   \
                                     "packages ffmpeg and dav1d (scripts/deps.txt)"

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  // Returning -1 keeps an unreadable task directory apart from a count of zero.
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Matches only at the start of the name. A thread that ends between the directory read and the
    // open leaves the name empty, so it is not counted.
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  ::closedir(tasks);
  return count;
}

// Takes one recording through every check: the thread's name, the summary, the box layout,
// ffprobe's view of the stream, and two decoding runs.
TEST(VideoWriterFile, RecordsAFileThatMediaToolsReadAndDecode) {
  TAVREL_REQUIRE_MEDIA_PEERS();
  ScratchDir dir;
  const auto file = dir.file("f.mp4");
  auto writer = video_writer_new(file, 64, 48, 30, 60);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  // Linux keeps 15 bytes of the name "tavrel-av1-encode"; the thread names
  // itself once it runs.
  const auto named_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_named("tavrel-av1-enco") < 1 && std::chrono::steady_clock::now() < named_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(threads_named("tavrel-av1-enco"), 1);
  // Sixty frames are far more than the queue of three holds, so writes may block here until the
  // encoder thread takes a frame.
  for (int t = 0; t < 60; ++t) {
    ASSERT_TRUE(video_writer_write_frame(*writer, moving_frame(64, 48, 3, t), 64, 48, 3).has_value());
  }
  const auto summary = video_writer_finish(*writer);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(*summary, (RecordingSummary{60, 64, 48}));

  const Bytes bytes = read_file_bytes(file);
  // The two empty lists leave sample sizes and key samples to the file itself: where the encoder
  // puts key frames is its own choice, beyond the first.
  const std::vector<std::uint32_t> sizes = testing::check_recording_file(bytes, {30, 64, 48, {}, {}});
  EXPECT_EQ(sizes.size(), 60u);

  auto probe = ffprobe_stream(file);
  EXPECT_EQ(probe["codec_name"], "av1");
  EXPECT_EQ(probe["width"], "64");
  EXPECT_EQ(probe["height"], "48");
  EXPECT_EQ(probe["nb_frames"], "60");
  EXPECT_EQ(probe["nb_read_frames"], "60");
  EXPECT_EQ(probe["time_base"], "1/30");

  // One ffmpeg run decodes the file (and must say nothing) and copies the
  // stream into IVF for dav1d.
  const auto ivf = dir.file("f.ivf");
  const auto decode = run_command("ffmpeg -v error -i " + shell_quote(file) + " -f null - -c copy -f ivf " +
                                  shell_quote(ivf));
  EXPECT_EQ(decode.exit_code, 0);
  // run_command merges standard error into the output, so an empty string means that no error was
  // printed even if the exit code was 0.
  EXPECT_EQ(decode.output, "") << "the decoder complains";
  const auto yuv = dir.file("dav1d.yuv");
  const auto dav1d = run_command("dav1d -q -i " + shell_quote(ivf) + " -o " + shell_quote(yuv));
  EXPECT_EQ(dav1d.exit_code, 0) << dav1d.output;
  // In 4:2:0 a picture takes one byte per pixel for luma and half as much again for both chroma
  // planes: 64 * 48 * 3 / 2 = 4608 bytes, times 60 frames.
  EXPECT_EQ(std::filesystem::file_size(yuv), 60u * (64 * 48 * 3 / 2)) << "dav1d decodes every frame";
}

// Odd sides are rounded down to even ones, 65x49 to 64x48, and a rate of 0 is recorded as 1 frame
// per second. The summary and the boxes must both show the adjusted values.
TEST(VideoWriterFile, OddSizesAndZeroFpsGiveEvenPicturesAndOneTickPerSecond) {
  ScratchDir dir;
  struct Case {
    std::uint32_t width, height, fps;
    std::uint32_t encoded_width, encoded_height, timescale;
  };
  for (const Case& c : {Case{65, 49, 30, 64, 48, 30}, Case{64, 48, 0, 64, 48, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " fps " + std::to_string(c.fps));
    // Both cases write to the same path, so the second also records over an existing file. Bytes
    // left behind the new moov would break the exact file size check.
    const auto file = dir.file("odd.mp4");
    const auto summary =
        record(file, c.width, c.height, c.fps, 60, 3, 3, [&](int t) { return moving_frame(c.width, c.height, 3, t); });
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    EXPECT_EQ(*summary, (RecordingSummary{3, c.encoded_width, c.encoded_height}));
    testing::check_recording_file(read_file_bytes(file), {c.timescale, c.encoded_width, c.encoded_height, {}, {}});
  }
}

TEST(VideoWriterFile, SolidFramesDecodeToTheirColours) {
  TAVREL_REQUIRE_MEDIA_PEERS();
  ScratchDir dir;
  struct Case {
    std::string name;
    Bytes pixel;  // one pixel of the frame, its channel count the frame's
    // Expected limited-range BT.601 values, where luma runs from 16 to 235 and neutral chroma is
    // 128. Grey 200, for example, becomes 16 + 200 * 219 / 255 = 187.8, rounded to 188.
    int y, cb, cr;
  };
  // One recording, one frame per case: the channel count may change from
  // frame to frame, only the size may not.
  const std::vector<Case> cases = {
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {255, 0, 0}, 82, 90, 240},
      {"grey from one channel", {200}, 188, 128, 128},
      {"alpha ignored", {255, 0, 0, 17}, 82, 90, 240},
  };
  const std::uint32_t w = 32, h = 32;
  const std::size_t frame_bytes = w * h * 3 / 2;
  const auto file = dir.file("solid.mp4");
  auto writer = video_writer_new(file, w, h, 30, 100);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  for (const Case& c : cases) {
    const auto channels = static_cast<std::uint32_t>(c.pixel.size());
    ASSERT_TRUE(video_writer_write_frame(*writer, solid_frame(w, h, c.pixel), w, h, channels).has_value());
  }
  const auto summary = video_writer_finish(*writer);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  const auto out = dir.file("decoded.yuv");
  const auto run = run_command("ffmpeg -v error -c:v libdav1d -i " + shell_quote(file) +
                               " -f rawvideo -pix_fmt yuv420p " + shell_quote(out));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Bytes yuv = read_file_bytes(out);
  // Five frames of 1536 bytes, 7680 in all. A dropped or repeated frame would shift the cases
  // against the pictures compared below, so the test stops here if the size differs.
  ASSERT_EQ(yuv.size(), cases.size() * frame_bytes);
  for (std::size_t f = 0; f < cases.size(); ++f) {
    const Case& c = cases[f];
    SCOPED_TRACE(c.name);
    int worst[3] = {0, 0, 0};
    for (std::size_t i = 0; i < frame_bytes; ++i) {
      // The decoded frame is planar. Of its 1536 bytes the first 1024 are Y, those up to 1280 are
      // Cb and the rest are Cr.
      const int plane = i < w * h ? 0 : i < w * h * 5 / 4 ? 1 : 2;
      const int want = plane == 0 ? c.y : plane == 1 ? c.cb : c.cr;
      worst[plane] = std::max(worst[plane], std::abs(int(yuv[f * frame_bytes + i]) - want));
    }
    // The worst pixel counts, not the average, so a single block keeping the previous frame's
    // colour fails. Two levels are allowed for rounding and lossy coding.
    EXPECT_LE(worst[0], 2) << "Y";
    EXPECT_LE(worst[1], 2) << "Cb";
    EXPECT_LE(worst[2], 2) << "Cr";
  }
}

// Sizes are refused at open, in two stages: the recorder's own limits, then the encoder's. The 3x3
// case is reported as 2x2 because the size is already rounded down to even when the encoder sees
// it.
TEST(VideoWriterErrors, RefusesSizesAtOpen) {
  ScratchDir dir;
  struct Case {
    std::uint32_t width, height;
    RecordError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, 48, RecordError::Kind::kFrameTooSmall, "frame too small to record: 1x48"},
      {64, 1, RecordError::Kind::kFrameTooSmall, "frame too small to record: 64x1"},
      {0, 0, RecordError::Kind::kFrameTooSmall, "frame too small to record: 0x0"},
      {65536, 48, RecordError::Kind::kFrameTooLarge, "frame too large to record: 65536x48 (max 65535 per side)"},
      {48, 65536, RecordError::Kind::kFrameTooLarge, "frame too large to record: 48x65536 (max 65535 per side)"},
      // Passes the recorder's checks; rav1e refuses it.
      {2, 2, RecordError::Kind::kEncoderContext, "rav1e context creation failed for a 2x2 picture"},
      {3, 3, RecordError::Kind::kEncoderContext, "rav1e context creation failed for a 2x2 picture"},
  };
  for (const Case& c : cases) {
    // The cases share one name, which works only because none of them may create the file; a
    // leftover would fail the next existence check too.
    const auto file = dir.file("refused.mp4");
    auto writer = video_writer_new(file, c.width, c.height, 30, 60);
    ASSERT_FALSE(writer.has_value()) << c.message;
    EXPECT_EQ(writer.error().kind, c.kind);
    EXPECT_EQ(writer.error().message, c.message);
    EXPECT_FALSE(std::filesystem::exists(file)) << "refused before the file is made: " << c.message;
  }
  // A valid size gets past the checks above, so this failure comes from creating the file, and the
  // message must carry both the path and the system's reason.
  auto missing_dir = video_writer_new(dir.file("no/such/dir.mp4"), 64, 48, 30, 60);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind, RecordError::Kind::kIo);
  EXPECT_EQ(missing_dir.error().message,
            "cannot create " + dir.file("no/such/dir.mp4").string() + ": No such file or directory");
}

TEST(VideoWriterErrors, BadFramesFailAtFinishAndLeaveNoIndex) {
  ScratchDir dir;
  const std::string not_hwc = "frame is not a 1/3/4-channel HWC image";
  struct Case {
    std::string name;
    std::uint32_t width, height, channels;
    std::size_t bytes;
    std::string message;
  };
  // Each case breaks one thing. The two and five channel frames have just the length their shape
  // asks for, so only the count can be at fault; the short ones lack a single byte; the 16x17
  // frame is complete in itself but differs from the recording's size.
  const std::vector<Case> cases = {
      {"zero channels", 16, 16, 0, 16 * 16 * 3, not_hwc},
      {"two channels", 16, 16, 2, 16 * 16 * 2, not_hwc},
      {"five channels", 16, 16, 5, 16 * 16 * 5, not_hwc},
      {"short rgb", 16, 16, 3, 16 * 16 * 3 - 1, not_hwc},
      {"short grey", 16, 16, 1, 16 * 16 - 1, not_hwc},
      {"short rgba", 16, 16, 4, 16 * 16 * 4 - 1, not_hwc},
      {"huge channel count", 16, 16, 0xFFFFFFFFu, 16, not_hwc},
      {"other size", 16, 17, 3, 16 * 17 * 3, "frame size changed mid-recording: expected 16x16, got 16x17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.file("bad.mp4");
    auto writer = video_writer_new(file, 16, 16, 30, 60);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(video_writer_write_frame(*writer, moving_frame(16, 16, 3, 0), 16, 16, 3).has_value());
    // The write succeeds although the frame is bad, because it only queues it. The round brackets
    // of Bytes(c.bytes, 7) matter: braces would make a vector of two elements.
    ASSERT_TRUE(video_writer_write_frame(*writer, Bytes(c.bytes, 7), c.width, c.height, c.channels).has_value());
    // Later frames are received and dropped, so the caller never blocks.
    for (int t = 1; t < 6; ++t) {
      // Five more frames exceed the queue of three, so a thread that stopped receiving after the
      // error would leave this loop stuck.
      ASSERT_TRUE(video_writer_write_frame(*writer, moving_frame(16, 16, 3, t), 16, 16, 3).has_value());
    }
    const auto summary = video_writer_finish(*writer);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().message, c.message);
    const Bytes bytes = read_file_bytes(file);
    // The 48 bytes are the 32-byte ftyp and the 16-byte mdat header, whose 64-bit size is at bytes
    // 40 to 47. That size is filled in only on completion, so zero marks the recording as
    // unfinished.
    ASSERT_GE(bytes.size(), 48u);
    EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 48), Bytes(8, 0)) << "mdat size left at 0";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("moov"), std::string::npos);
  }
}

// The size a frame must have is the one given at open, not the encoded one. The 640x480 frame
// matches the encoded picture exactly and is still refused, and the correct frame after it does
// not clear the error.
TEST(VideoWriterErrors, SizeChangeOnAnOddRecordingNamesBothSizes) {
  ScratchDir dir;
  const auto file = dir.file("odd.mp4");
  auto writer = video_writer_new(file, 641, 481, 30, 60);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(video_writer_write_frame(*writer, solid_frame(641, 481, {10, 20, 30}), 641, 481, 3).has_value());
  ASSERT_TRUE(video_writer_write_frame(*writer, solid_frame(640, 480, {10, 20, 30}), 640, 480, 3).has_value());
  ASSERT_TRUE(video_writer_write_frame(*writer, solid_frame(641, 481, {10, 20, 30}), 641, 481, 3).has_value());
  const auto summary = video_writer_finish(*writer);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().kind, RecordError::Kind::kFrameSizeChanged);
  EXPECT_EQ(summary.error().message, "frame size changed mid-recording: expected 641x481, got 640x480");

  const auto good = dir.file("good.mp4");
  const auto recorded = record(good, 641, 481, 30, 60, 2, 3, [](int t) {
    return solid_frame(641, 481, {static_cast<std::uint8_t>(40 * t), 90, 200});
  });
  ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
  EXPECT_EQ(*recorded, (RecordingSummary{2, 640, 480}));
  testing::check_recording_file(read_file_bytes(good), {30, 640, 480, {}, {}});
}

TEST(VideoWriterErrors, FinishedWritersRefuseFurtherUse) {
  ScratchDir dir;
  const auto empty = dir.file("empty.mp4");
  auto writer = video_writer_new(empty, 64, 48, 30, 60);
  ASSERT_TRUE(writer.has_value());
  // Finishing without a frame is an error, yet it still joins the thread, so the writer counts as
  // finished afterwards. The file keeps its 48-byte head and gets no index.
  const auto none = video_writer_finish(*writer);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, RecordError::Kind::kNoFrames);
  EXPECT_EQ(none.error().message, "no frames were recorded");
  EXPECT_EQ(std::filesystem::file_size(empty), 48u);
  EXPECT_TRUE(writer->finished());

  const auto again = video_writer_finish(*writer);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "video writer already finished");
  const auto late = video_writer_write_frame(*writer, moving_frame(64, 48, 3, 0), 64, 48, 3);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "video writer already finished");
  EXPECT_EQ(std::filesystem::file_size(empty), 48u);

  const auto used = dir.file("used.mp4");
  auto recorded = video_writer_new(used, 64, 48, 30, 60);
  ASSERT_TRUE(recorded.has_value());
  ASSERT_TRUE(video_writer_write_frame(*recorded, moving_frame(64, 48, 3, 0), 64, 48, 3).has_value());
  const auto one = video_writer_finish(*recorded);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(*one, (RecordingSummary{1, 64, 48}));
  const Bytes one_frame = read_file_bytes(used);
  testing::check_recording_file(one_frame, {30, 64, 48, {}, {1}});
  // The mdat size at byte 40 plus the 32 bytes of ftyp is where moov starts, so the remainder of
  // the file is moov: 618 + 4 + 4 = 626 for one sample and one key sample.
  EXPECT_EQ(one_frame.size() - (testing::read_be(one_frame, 40, 8) + 32), 626u) << "the moov of one frame";
  EXPECT_EQ(video_writer_finish(*recorded).error().message, "video writer already finished");
  EXPECT_EQ(video_writer_write_frame(*recorded, moving_frame(64, 48, 3, 1), 64, 48, 3).error().message,
            "video writer already finished");
}

TEST(VideoWriterFinish, InSlicesGivesNothingUntilTheEncoderThreadHasEnded) {
  ScratchDir dir;
  const auto file = dir.file("slices.mp4");
  auto writer = video_writer_new(file, 640, 480, 30, 60);
  ASSERT_TRUE(writer.has_value());
  // The fixed seed repeats the same noise in every run. Noise barely compresses, which keeps the
  // encoder busy long enough for the first slice to run out.
  std::mt19937 noise(3);
  for (int t = 0; t < 6; ++t) {
    Bytes frame(640 * 480 * 3);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(noise());
    ASSERT_TRUE(video_writer_write_frame(*writer, std::move(frame), 640, 480, 3).has_value());
  }
  // Frames of noise at this size take rav1e far longer than no time at all.
  EXPECT_FALSE(video_writer_finish_by(*writer, std::chrono::steady_clock::now()).has_value());
  // The first slice already closed the queue, so writes are refused from then on even though the
  // encoder thread is still running.
  const auto refused = video_writer_write_frame(*writer, moving_frame(640, 480, 3, 0), 640, 480, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "video writer already finished") << "a finishing writer takes no frames";
  // Two layers of result: the optional is empty while a slice ran out of time, and the expected
  // inside holds the summary or the recording's error.
  std::optional<std::expected<RecordingSummary, RecordError>> finished;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Slices of 100 ms under an overall limit let a stuck encoder fail the test after a minute,
  // where a plain finish would wait without end.
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    finished = video_writer_finish_by(*writer, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(finished.has_value()) << "the recording did not finish";
  ASSERT_TRUE(finished->has_value()) << finished->error().message;
  EXPECT_EQ(**finished, (RecordingSummary{6, 640, 480}));
  EXPECT_EQ(video_writer_finish(*writer).error().message, "video writer already finished");
}

TEST(VideoWriterDropped, StillCompletesItsFile) {
  ScratchDir dir;
  const auto file = dir.file("dropped.mp4");
  {
    // The inner block ends the writer's life without a finish: its destructor closes the queue and
    // detaches the thread, so the result can be seen only in the file.
    auto writer = video_writer_new(file, 64, 48, 30, 60);
    ASSERT_TRUE(writer.has_value());
    for (int t = 0; t < 10; ++t) {
      ASSERT_TRUE(video_writer_write_frame(*writer, moving_frame(64, 48, 3, t), 64, 48, 3).has_value());
    }
  }
  // The detached thread drains the queue and completes the file; the mdat
  // size is the last thing it writes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Bytes bytes;
  for (;;) {
    bytes = read_file_bytes(file);
    // The length is tested first so that bytes 40 to 47 exist before they are read. The polling
    // also keeps the ScratchDir alive until the detached thread has written the file.
    if (bytes.size() > 48 && testing::read_be(bytes, 40, 8) != 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file was not completed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto sizes = testing::check_recording_file(bytes, {30, 64, 48, {}, {}});
  EXPECT_EQ(sizes.size(), 10u);
  // The layout check above stands without outside tools, so their absence only leaves out the
  // decoding and does not skip the test.
  if (have_peers()) {
    const auto decode = run_command("ffmpeg -v error -i " + shell_quote(file) + " -f null -");
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.output, "");
  }
}

// The exit status of child `pid`, or -1 once it was killed for taking
// longer than `limit`.
int wait_for_child(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking waitpid before this collects the killed child so that no zombie stays behind.
      // A child ended by any other signal also gives -1, below.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VideoWriterFork, AChildIsRefusedTheParentsWriterAndDropsItWithoutTouchingTheFile) {
  if (TAVREL_VIDEO_WRITER_TEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizer's allocator can leave a child forked from a threaded parent hanging in malloc";
  }
  ScratchDir dir;
  const auto file = dir.file("parent.mp4");
  auto writer = video_writer_new(file, 64, 48, 30, 60);
  ASSERT_TRUE(writer.has_value());
  for (int t = 0; t < 5; ++t) {
    ASSERT_TRUE(video_writer_write_frame(*writer, moving_frame(64, 48, 3, t), 64, 48, 3).has_value());
  }
  // The fork happens with the recording open. The child gets copies of the writer and its queue
  // but only the forking thread, so waiting for the encoder thread there would never end.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, as failures recorded in its copy of the test
  // framework would not reach the parent. It leaves by _exit so that its copy of the ScratchDir
  // does not delete the directory the parent is recording into.
  if (pid == 0) {
    // Status bits: 1 a write was not refused, 2 a finish was not refused.
    int status = 0;
    auto written = video_writer_write_frame(*writer, moving_frame(64, 48, 3, 5), 64, 48, 3);
    if (written || written.error().kind != RecordError::Kind::kOpenedBeforeFork ||
        written.error().message != kOpenedBeforeForkText) {
      status |= 1;
    }
    auto finished = video_writer_finish(*writer);
    if (finished || finished.error().kind != RecordError::Kind::kOpenedBeforeFork) status |= 2;
    { VideoWriter dropped = std::move(*writer); }  // would close the queue and detach a thread it lacks
    ::_exit(status);
  }
  // Zero means both calls were refused with the right error. A child that hangs is killed after 20
  // seconds and shows up as -1.
  EXPECT_EQ(wait_for_child(pid, std::chrono::seconds(20)), 0);
  // The parent carries on after the child has dropped its copy. Ten samples and an exact layout at
  // the end show that the child neither closed the queue nor wrote to the file they share.
  for (int t = 5; t < 10; ++t) {
    ASSERT_TRUE(video_writer_write_frame(*writer, moving_frame(64, 48, 3, t), 64, 48, 3).has_value());
  }
  const auto summary = video_writer_finish(*writer);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(*summary, (RecordingSummary{10, 64, 48}));
  EXPECT_EQ(testing::check_recording_file(read_file_bytes(file), {30, 64, 48, {}, {}}).size(), 10u);
}

}  // namespace video_writer_test
}  // namespace tavrel::viewer
