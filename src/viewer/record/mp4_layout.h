// The MP4 file of one recording: an ISO base media file with a single AV1
// track, laid out so it can be written in one forward pass while frames are
// still being encoded.
//
//   0        ftyp (32 bytes)                      written at open
//   32       mdat header (16 bytes, 64-bit size)  written at open, size 0
//   48       the packets, back to back            appended while encoding
//   48 + P   moov (618 + 4n + 4k bytes)           appended at finish
// and then the mdat largesize at offset 40 is set to P + 16, which makes mdat
// end exactly where moov begins. n is the number of samples (packets), k the
// number of key samples, P the packet bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "viewer/record/sample_record.h"

namespace tavrel::viewer {

inline constexpr std::size_t kMp4HeadBytes = 48;
inline constexpr std::uint64_t kMdatLargesizeOffset = 40;
// mdat's own header (size 1, type, 64-bit largesize) counted in its largesize.
inline constexpr std::uint64_t kMdatHeaderBytes = 16;
// The AV1 codec configuration record of every recording: version 1, Main
// profile, level 31, 8-bit 4:2:0 with an unknown chroma sample position, no
// presentation delay, no configuration OBUs (every key packet carries its
// sequence header). Fixed because the encoder's configuration is.
inline constexpr std::array<std::uint8_t, 4> kAv1ConfigRecord = {0x81, 0x1F, 0x0C, 0x00};

// The 48 bytes written at open: ftyp, then an mdat header whose largesize is 0.
std::array<std::uint8_t, kMp4HeadBytes> mp4_file_head();

// What the movie box indexes.
struct Mp4Movie {
  std::uint32_t timescale = 1;  // frames per second; every sample lasts one tick
  std::uint32_t width = 0;      // the encoded picture, even
  std::uint32_t height = 0;
  std::span<const SampleRecord> samples;  // in file order
  std::array<std::uint8_t, 4> av1_config = kAv1ConfigRecord;
};

// The whole moov box, 618 + 4n + 4k bytes, with every box size filled in.
// The key-sample list is derived from `samples`.
std::vector<std::uint8_t> build_moov_box(const Mp4Movie& movie);

}  // namespace tavrel::viewer
