// Test helper: checks a whole recording file, field by field, against the
// layout the recorder promises (ftyp, mdat with its largesize, and every box
// of moov), given what the file should index.
//
// Header-only, tests only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "viewer/record/testing/mp4_box_reader.h"

namespace tavrel::viewer::testing {

// What the caller knows about a recording before reading it. The width and height are those of the
// encoded picture, so a recording opened at 65x49 is checked against 64x48. The timescale is ticks
// per second, and each sample lasts one tick.
struct ExpectedRecording {
  std::uint32_t timescale = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> sample_sizes;  // empty: take them from the file's stsz
  std::vector<std::uint32_t> key_samples;   // empty: only require that 1 comes first
};

// Reads fields of one box relative to its first byte.
class BoxFields {
 public:
  BoxFields(std::span<const std::uint8_t> file, const Mp4Box& box) : file_(file), box_(box) {}
  // The offset counts from the start of the box header, so in a box with a compact 8-byte header,
  // offset 8 is the first byte after size and type. The width is a number of bytes, and the value
  // is read big-endian.
  std::uint64_t at(std::size_t offset, int width) const {
    return read_be(file_, box_.offset + offset, width);
  }
  std::string text(std::size_t offset, std::size_t length) const {
    return {reinterpret_cast<const char*>(file_.data() + box_.offset + offset), length};
  }
  bool zeros(std::size_t offset, std::size_t length) const {
    for (std::size_t i = 0; i < length; ++i) {
      if (file_[box_.offset + offset + i] != 0) return false;
    }
    return true;
  }
  // version 0 and the given flags
  std::uint64_t version_flags() const { return at(8, 4); }

 private:
  std::span<const std::uint8_t> file_;
  // Held by reference, so the parsed box tree must outlive this object. In check_recording_file
  // the tree is the local `boxes`, which lives until the function returns.
  const Mp4Box& box_;
};

inline void expect_unity_matrix(const BoxFields& f, std::size_t offset) {
  // The matrix is row by row. 65536 is 1.0 in 16.16 fixed point; the last entry is 1.0 in 2.30
  // fixed point, which is 2^30.
  const std::array<std::uint32_t, 9> unity = {65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824};
  for (std::size_t i = 0; i < unity.size(); ++i) EXPECT_EQ(f.at(offset + 4 * i, 4), unity[i]) << i;
}

// Every field of the file; returns the sample sizes the file lists.
inline std::vector<std::uint32_t> check_recording_file(std::span<const std::uint8_t> file,
                                                       const ExpectedRecording& want) {
  const auto boxes = parse_mp4_file(file);
  EXPECT_TRUE(boxes.has_value()) << "box sizes do not add up";
  // This function returns a value, so the fatal ASSERT macros, which need a void function, cannot
  // be used. Wherever later lines would dereference something absent, a failure is added and the
  // function returns by hand.
  if (!boxes || boxes->size() != 3) {
    ADD_FAILURE() << "expected ftyp, mdat, moov";
    return {};
  }
  const Mp4Box& ftyp = (*boxes)[0];
  const Mp4Box& mdat = (*boxes)[1];
  const Mp4Box& moov = (*boxes)[2];
  EXPECT_EQ(ftyp.type, "ftyp");
  EXPECT_EQ(ftyp.size, 32u);
  BoxFields fy(file, ftyp);
  EXPECT_EQ(fy.text(8, 4), "isom");
  EXPECT_EQ(fy.at(12, 4), 0x200u);
  EXPECT_EQ(fy.text(16, 16), "isomiso2av01mp41");

  EXPECT_EQ(mdat.type, "mdat");
  EXPECT_EQ(mdat.offset, 32u);
  EXPECT_EQ(read_be(file, 32, 4), 1u) << "mdat carries a 64-bit size";
  EXPECT_EQ(mdat.header_bytes, 16u);
  // The box size includes its 16-byte header. With ftyp taking 32 bytes, packets start at 32 + 16
  // = 48, and moov has to follow the last one directly.
  const std::uint64_t packet_bytes = mdat.size - 16;
  EXPECT_EQ(moov.type, "moov");
  EXPECT_EQ(moov.offset, 48 + packet_bytes) << "mdat ends where moov begins";

  // Sample table first: n and k size everything else.
  const Mp4Box* stbl = moov.find("trak/mdia/minf/stbl");
  if (stbl == nullptr) {
    ADD_FAILURE() << "no stbl";
    return {};
  }
  const Mp4Box* stsz = stbl->child("stsz");
  const Mp4Box* stss = stbl->child("stss");
  if (stsz == nullptr || stss == nullptr) {
    ADD_FAILURE() << "no stsz or stss";
    return {};
  }
  BoxFields fz(file, *stsz);
  // The count at 16 follows version and flags at 8 and the common sample size at 12; the listed
  // sizes start at 20.
  const auto n = static_cast<std::uint32_t>(fz.at(16, 4));
  std::vector<std::uint32_t> sizes;
  std::uint64_t size_sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    sizes.push_back(static_cast<std::uint32_t>(fz.at(20 + 4 * i, 4)));
    size_sum += sizes.back();
  }
  BoxFields fs(file, *stss);
  const auto k = static_cast<std::uint32_t>(fs.at(12, 4));
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 0; i < k; ++i) keys.push_back(static_cast<std::uint32_t>(fs.at(16 + 4 * i, 4)));

  EXPECT_EQ(size_sum, packet_bytes) << "the packets fill mdat exactly";
  if (!want.sample_sizes.empty()) {
    EXPECT_EQ(sizes, want.sample_sizes);
  }
  if (!want.key_samples.empty()) {
    EXPECT_EQ(keys, want.key_samples);
  }
  EXPECT_FALSE(keys.empty());
  if (!keys.empty()) {
    EXPECT_EQ(keys.front(), 1u) << "the first sample is a key sample";
    EXPECT_LE(keys.back(), n);
  }
  // Strictly rising numbers, together with the first being 1 and the last at most n, put every key
  // sample within 1..n without duplicates.
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);

  // Only stsz and stss grow with the recording, by four bytes per sample and per key sample. The
  // other boxes have fixed sizes, so 60 samples with one key sample give tables of 244 and a moov
  // of 618 + 244 = 862 bytes.
  const std::uint64_t tables = 4ull * n + 4ull * k;
  EXPECT_EQ(moov.size, 618 + tables);
  EXPECT_EQ(file.size(), 48 + packet_bytes + 618 + tables);

  const Mp4Box* mvhd = moov.child("mvhd");
  const Mp4Box* trak = moov.child("trak");
  if (!(mvhd != nullptr && trak != nullptr)) {
    ADD_FAILURE() << "mvhd and trak";
    return sizes;
  }
  EXPECT_EQ(moov.children.size(), 2u);
  BoxFields fm(file, *mvhd);
  EXPECT_EQ(mvhd->size, 108u);
  EXPECT_EQ(fm.version_flags(), 0u);
  EXPECT_EQ(fm.at(12, 4), 0u);
  EXPECT_EQ(fm.at(16, 4), 0u);
  EXPECT_EQ(fm.at(20, 4), want.timescale);
  // The duration equals the sample count because a sample lasts one tick: 60 samples at timescale
  // 30 play for two seconds. The track and media headers must repeat it.
  EXPECT_EQ(fm.at(24, 4), n);
  EXPECT_EQ(fm.at(28, 4), 65536u);
  EXPECT_EQ(fm.at(32, 2), 0x0100u);
  EXPECT_TRUE(fm.zeros(34, 10));
  expect_unity_matrix(fm, 44);
  EXPECT_TRUE(fm.zeros(80, 24));
  EXPECT_EQ(fm.at(104, 4), 2u);

  EXPECT_EQ(trak->size, 502 + tables);
  const Mp4Box* tkhd = trak->child("tkhd");
  const Mp4Box* mdia = trak->child("mdia");
  if (!(tkhd != nullptr && mdia != nullptr)) {
    ADD_FAILURE() << "tkhd and mdia";
    return sizes;
  }
  BoxFields ft(file, *tkhd);
  EXPECT_EQ(tkhd->size, 92u);
  // The three low flag bits mark the track as enabled, used in the movie and used in the preview.
  EXPECT_EQ(ft.version_flags(), 7u);
  EXPECT_TRUE(ft.zeros(12, 8));
  EXPECT_EQ(ft.at(20, 4), 1u);
  EXPECT_EQ(ft.at(24, 4), 0u);
  EXPECT_EQ(ft.at(28, 4), n);
  EXPECT_TRUE(ft.zeros(32, 16));  // reserved, layer, alternate_group, volume, reserved
  expect_unity_matrix(ft, 48);
  // Track dimensions are 16.16 fixed point, unlike the plain 16-bit pixels in av01: a width of 64
  // is stored as 4194304. Multiplying in 64 bits keeps the expected value from wrapping.
  EXPECT_EQ(ft.at(84, 4), std::uint64_t{want.width} * 65536);
  EXPECT_EQ(ft.at(88, 4), std::uint64_t{want.height} * 65536);

  EXPECT_EQ(mdia->size, 402 + tables);
  const Mp4Box* mdhd = mdia->child("mdhd");
  const Mp4Box* hdlr = mdia->child("hdlr");
  const Mp4Box* minf = mdia->child("minf");
  if (!(mdhd != nullptr && hdlr != nullptr && minf != nullptr)) {
    ADD_FAILURE() << "mdia children";
    return sizes;
  }
  BoxFields fd(file, *mdhd);
  EXPECT_EQ(mdhd->size, 32u);
  EXPECT_EQ(fd.version_flags(), 0u);
  EXPECT_TRUE(fd.zeros(12, 8));
  EXPECT_EQ(fd.at(20, 4), want.timescale);
  EXPECT_EQ(fd.at(24, 4), n);
  EXPECT_EQ(fd.at(28, 2), 0x55C4u) << "und";
  EXPECT_EQ(fd.at(30, 2), 0u);
  BoxFields fh(file, *hdlr);
  EXPECT_EQ(hdlr->size, 45u);
  EXPECT_EQ(fh.version_flags(), 0u);
  EXPECT_EQ(fh.at(12, 4), 0u);
  EXPECT_EQ(fh.text(16, 4), "vide");
  EXPECT_TRUE(fh.zeros(20, 12));
  // The explicit length of 13 keeps the terminating zero in the comparison; building the string
  // from the literal alone would stop before it.
  EXPECT_EQ(fh.text(32, 13), std::string("VideoHandler\0", 13));

  EXPECT_EQ(minf->size, 317 + tables);
  const Mp4Box* vmhd = minf->child("vmhd");
  const Mp4Box* dinf = minf->child("dinf");
  if (!(vmhd != nullptr && dinf != nullptr)) {
    ADD_FAILURE() << "minf children";
    return sizes;
  }
  BoxFields fv(file, *vmhd);
  EXPECT_EQ(vmhd->size, 20u);
  EXPECT_EQ(fv.version_flags(), 1u);
  EXPECT_TRUE(fv.zeros(12, 8));
  EXPECT_EQ(dinf->size, 36u);
  const Mp4Box* dref = dinf->child("dref");
  if (!(dref != nullptr)) {
    ADD_FAILURE() << "dref";
    return sizes;
  }
  BoxFields fr(file, *dref);
  EXPECT_EQ(dref->size, 28u);
  EXPECT_EQ(fr.version_flags(), 0u);
  EXPECT_EQ(fr.at(12, 4), 1u);
  if (dref->children.size() != 1u) {
    ADD_FAILURE() << "one url entry";
    return sizes;
  }
  EXPECT_EQ(dref->children[0].type, "url ");
  EXPECT_EQ(dref->children[0].size, 12u);
  // Flag 1 on the url entry says the media data is in this same file, which is why the entry has
  // no location and is only 12 bytes long.
  EXPECT_EQ(BoxFields(file, dref->children[0]).version_flags(), 1u);

  // The fixed part adds up from the children: 8 for the header, 133 stsd, 24 stts, 28 stsc, 20
  // stsz, 24 co64 and 16 stss make 253.
  EXPECT_EQ(stbl->size, 253 + tables);
  std::vector<std::string> order;
  for (const Mp4Box& c : stbl->children) order.push_back(c.type);
  const std::vector<std::string> stbl_order = {"stsd", "stts", "stsc", "stsz", "co64", "stss"};
  EXPECT_EQ(order, stbl_order);
  // The lines further down dereference the stts, stsc and co64 children without a null check, so a
  // table with a missing box must not get past this point.
  if (order != stbl_order) return sizes;
  const Mp4Box* stsd = stbl->child("stsd");
  if (!(stsd != nullptr)) {
    ADD_FAILURE() << "stsd";
    return sizes;
  }
  EXPECT_EQ(stsd->size, 133u);
  BoxFields fsd(file, *stsd);
  EXPECT_EQ(fsd.version_flags(), 0u);
  EXPECT_EQ(fsd.at(12, 4), 1u);
  const Mp4Box* av01 = stsd->child("av01");
  if (!(av01 != nullptr)) {
    ADD_FAILURE() << "av01";
    return sizes;
  }
  BoxFields fa(file, *av01);
  // 86 bytes of header and fixed sample entry fields, then 12 for av1C and 19 for colr.
  EXPECT_EQ(av01->size, 117u);
  EXPECT_TRUE(fa.zeros(8, 6));
  EXPECT_EQ(fa.at(14, 2), 1u);
  EXPECT_TRUE(fa.zeros(16, 16));
  EXPECT_EQ(fa.at(32, 2), want.width);
  EXPECT_EQ(fa.at(34, 2), want.height);
  // Horizontal and vertical resolution as 16.16 fixed point: 72 * 65536 = 4718592, or 72 dots per
  // inch.
  EXPECT_EQ(fa.at(36, 4), 4718592u);
  EXPECT_EQ(fa.at(40, 4), 4718592u);
  EXPECT_EQ(fa.at(44, 4), 0u);
  EXPECT_EQ(fa.at(48, 2), 1u);
  EXPECT_TRUE(fa.zeros(50, 32));
  EXPECT_EQ(fa.at(82, 2), 0x18u);
  EXPECT_EQ(fa.at(84, 2), 0xFFFFu);
  if (av01->children.size() != 2u) {
    ADD_FAILURE() << "av1C and colr";
    return sizes;
  }
  EXPECT_EQ(av01->children[0].type, "av1C");
  EXPECT_EQ(av01->children[0].size, 12u);
  EXPECT_EQ(BoxFields(file, av01->children[0]).at(8, 4), 0x811F0C00u);
  const Mp4Box& colr = av01->children[1];
  EXPECT_EQ(colr.type, "colr");
  EXPECT_EQ(colr.size, 19u);
  BoxFields fc(file, colr);
  EXPECT_EQ(fc.text(8, 4), "nclx");
  // Primaries, transfer and matrix each carry code 6, the BT.601 family. Players convert colours
  // by these, so they must agree with how the frames were turned into YCbCr.
  EXPECT_EQ(fc.at(12, 2), 6u);
  EXPECT_EQ(fc.at(14, 2), 6u);
  EXPECT_EQ(fc.at(16, 2), 6u);
  EXPECT_EQ(fc.at(18, 1), 0u) << "limited range";

  BoxFields ftt(file, *stbl->child("stts"));
  EXPECT_EQ(stbl->child("stts")->size, 24u);
  EXPECT_EQ(ftt.version_flags(), 0u);
  EXPECT_EQ(ftt.at(12, 4), 1u);
  // One run covers the recording: n samples, each with a duration of 1 tick.
  EXPECT_EQ(ftt.at(16, 4), n);
  EXPECT_EQ(ftt.at(20, 4), 1u);
  BoxFields fsc(file, *stbl->child("stsc"));
  EXPECT_EQ(stbl->child("stsc")->size, 28u);
  EXPECT_EQ(fsc.version_flags(), 0u);
  EXPECT_EQ(fsc.at(12, 4), 1u);
  EXPECT_EQ(fsc.at(16, 4), 1u);
  // All n samples sit in a single chunk, so co64 needs just one entry, and that entry is the start
  // of the mdat payload at byte 48.
  EXPECT_EQ(fsc.at(20, 4), n);
  EXPECT_EQ(fsc.at(24, 4), 1u);
  EXPECT_EQ(stsz->size, 20 + 4ull * n);
  EXPECT_EQ(fz.version_flags(), 0u);
  EXPECT_EQ(fz.at(12, 4), 0u) << "sizes are listed";
  BoxFields fco(file, *stbl->child("co64"));
  EXPECT_EQ(stbl->child("co64")->size, 24u);
  EXPECT_EQ(fco.version_flags(), 0u);
  EXPECT_EQ(fco.at(12, 4), 1u);
  EXPECT_EQ(fco.at(16, 8), 48u);
  EXPECT_EQ(stss->size, 16 + 4ull * k);
  EXPECT_EQ(fs.version_flags(), 0u);
  return sizes;
}

}  // namespace tavrel::viewer::testing
