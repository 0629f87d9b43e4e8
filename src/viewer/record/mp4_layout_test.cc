/*
 * Checks the head byte by byte, then the movie box by its size and as part of a complete file.
 * assemble builds that file in memory from the same two functions the tests call directly, and
 * check_recording_file receives it with the expected timescale, picture size, sample sizes and key
 * numbers.
 */
#include "viewer/record/mp4_layout.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "viewer/record/testing/mp4_layout_checks.h"

namespace tavrel::viewer {
namespace mp4_layout_test {

using Bytes = std::vector<std::uint8_t>;

// A whole file as the recorder lays it out: head, packets of the given sizes
// (filler bytes), moov, and the largesize patched in.
Bytes assemble(std::uint32_t timescale, std::uint32_t width, std::uint32_t height,
               const std::vector<SampleRecord>& samples) {
  // The order follows the file: the head must come first so that packets start at byte 48, and the
  // moov goes straight after the last packet.
  const auto head = mp4_file_head();
  Bytes file(head.begin(), head.end());
  std::uint64_t packets = 0;
  for (const SampleRecord& s : samples) {
    file.insert(file.end(), s.size, 0xAB);
    packets += s.size;
  }
  const Bytes moov = build_moov_box({timescale, width, height, samples, kAv1ConfigRecord});
  file.insert(file.end(), moov.begin(), moov.end());
  // Big-endian largesize at offset 40, counting the 16 header bytes. One packet of 321 bytes gives
  // 337, so the last two bytes are 0x01 and 0x51.
  for (int i = 0; i < 8; ++i) file[40 + i] = static_cast<std::uint8_t>((packets + 16) >> (56 - 8 * i));
  return file;
}

TEST(Mp4Layout, HeadIsFtypAndAnOpenMdat) {
  const auto head = mp4_file_head();
  const Bytes expected = {0, 0, 0, 32, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                          'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', '0', '1', 'm', 'p', '4', '1',
                          0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(head.begin(), head.end()), expected);
}

TEST(Mp4Layout, OneFrameMovieIs626Bytes) {
  const std::vector<SampleRecord> samples = {{321, true}};
  const Bytes moov = build_moov_box({30, 64, 48, samples, kAv1ConfigRecord});
  // 618 fixed bytes, plus 4 for the one size entry and 4 for the one key entry.
  EXPECT_EQ(moov.size(), 626u);
  const Bytes file = assemble(30, 64, 48, samples);
  testing::check_recording_file(file, {30, 64, 48, {321}, {1}});
}

TEST(Mp4Layout, SizesGrowByFourPerSampleAndPerKeySample) {
  struct Case {
    std::vector<SampleRecord> samples;
    std::vector<std::uint32_t> keys;
  };
  // The second case has keys between and after other samples: 618 + 20 + 12 = 650 bytes. The third
  // has packets above 65535 bytes, so a size cut to 16 bits would show.
  const std::vector<Case> cases = {
      {{{10, true}, {5, false}, {7, false}}, {1}},
      {{{10, true}, {5, false}, {9, true}, {1, false}, {2, true}}, {1, 3, 5}},
      {{{70000, true}, {70000, true}}, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> sizes;
    for (const SampleRecord& s : c.samples) sizes.push_back(s.size);
    // Checked on its own first, so a wrong key list is told apart from a wrong stss box.
    EXPECT_EQ(key_sample_numbers(c.samples), c.keys);
    const Bytes moov = build_moov_box({25, 320, 240, c.samples, kAv1ConfigRecord});
    EXPECT_EQ(moov.size(), 618 + 4 * c.samples.size() + 4 * c.keys.size());
    testing::check_recording_file(assemble(25, 320, 240, c.samples), {25, 320, 240, sizes, c.keys});
  }
}

}  // namespace mp4_layout_test
}  // namespace tavrel::viewer
