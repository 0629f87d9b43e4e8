/*
 * Serialises the fixed start of a recording and the movie box that indexes it. build_moov_box
 * takes the sample count and the key list once and hands both down, so the duration, size and key
 * tables agree with each other. The write_ helpers append to one shared BoxWriter in file order,
 * and a parent box is closed only after its last child. Nothing here touches the packets: their
 * place follows from kMp4HeadBytes and the listed sizes.
 */
#include "viewer/record/mp4_layout.h"

#include <cstring>
#include <string_view>

namespace tavrel::viewer {

namespace {

// Appends big-endian fields and boxes whose 32-bit size is patched in when
// they close, so children can be written without knowing their sizes first.
class BoxWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t count) { bytes_.insert(bytes_.end(), count, 0); }
  // Copies exactly four characters, so a code must have at least four; that is why "url " carries
  // a trailing space.
  void fourcc(std::string_view code) { bytes_.insert(bytes_.end(), code.begin(), code.begin() + 4); }
  void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

  std::size_t begin_box(std::string_view type) {
    const std::size_t start = bytes_.size();
    u32(0);
    fourcc(type);
    return start;
  }
  std::size_t begin_full_box(std::string_view type, std::uint32_t flags) {
    const std::size_t start = begin_box(type);
    u32(flags & 0x00FFFFFF);  // version 0, then the 24-bit flags
    return start;
  }
  // Call with the value begin_box returned, once all content and children are in: the size runs
  // from the box's first byte to the current end of the buffer. A 32-byte ftyp gets 0, 0, 0, 32
  // written over its placeholder.
  void end_box(std::size_t start) {
    const auto size = static_cast<std::uint32_t>(bytes_.size() - start);
    for (int i = 0; i < 4; ++i) bytes_[start + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }

  // Callable only on an rvalue, hence std::move(w).take(): the buffer leaves the writer without a
  // copy and the writer is done.
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The identity transform. The first two columns are 16.16 fixed point, where 1.0 is 65536; the
// last is 2.30, where 1.0 is 1073741824.
void unity_matrix(BoxWriter& w) {
  for (std::uint32_t v : {65536u, 0u, 0u, 0u, 65536u, 0u, 0u, 0u, 1073741824u}) w.u32(v);
}

void write_mvhd(BoxWriter& w, const Mp4Movie& m, std::uint32_t n) {
  const auto box = w.begin_full_box("mvhd", 0);
  w.u32(0);  // creation_time
  w.u32(0);  // modification_time
  w.u32(m.timescale);
  // The movie and the media share one timescale, so the same n serves as duration here, in tkhd
  // and in mdhd. At timescale 30, 90 samples last 3 seconds.
  w.u32(n);  // duration: one tick per sample
  w.u32(65536);  // rate 1.0
  w.u16(0x0100);  // volume 1.0
  w.zeros(2 + 8);
  unity_matrix(w);
  w.zeros(24);
  w.u32(2);  // next_track_ID
  w.end_box(box);
}

void write_tkhd(BoxWriter& w, const Mp4Movie& m, std::uint32_t n) {
  const auto box = w.begin_full_box("tkhd", 7);  // enabled, in movie, in preview
  w.u32(0);
  w.u32(0);
  w.u32(1);  // track_ID
  w.u32(0);
  w.u32(n);
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate_group
  w.u16(0);  // volume
  w.u16(0);
  unity_matrix(w);
  // 16.16 fixed point, so 64 becomes 4194304. A side must fit in 16 bits or its high bits are
  // shifted out.
  w.u32(m.width << 16);
  w.u32(m.height << 16);
  w.end_box(box);
}

// The fields before the first child box take 78 bytes, the offset at which a reader looks for av1C
// and colr.
void write_av01_entry(BoxWriter& w, const Mp4Movie& m) {
  const auto entry = w.begin_box("av01");
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.u16(0);
  w.u16(0);
  w.zeros(12);
  w.u16(static_cast<std::uint16_t>(m.width));
  w.u16(static_cast<std::uint16_t>(m.height));
  w.u32(4718592);  // 72 dpi
  w.u32(4718592);
  w.u32(0);
  w.u16(1);  // frame_count
  w.zeros(32);  // compressorname: empty
  w.u16(0x0018);  // depth
  w.u16(0xFFFF);  // pre_defined -1
  const auto av1c = w.begin_box("av1C");
  w.raw(m.av1_config);
  w.end_box(av1c);
  // These values describe what rgb_to_yuv420 produces. Change the two together, or players will
  // show wrong colours.
  const auto colr = w.begin_box("colr");
  w.fourcc("nclx");
  w.u16(6);  // primaries BT.601
  w.u16(6);  // transfer BT.601
  w.u16(6);  // matrix BT.601
  w.u8(0);   // limited range
  w.end_box(colr);
  w.end_box(entry);
}

void write_stbl(BoxWriter& w, const Mp4Movie& m, std::uint32_t n,
                std::span<const std::uint32_t> keys) {
  const auto stbl = w.begin_box("stbl");
  const auto stsd = w.begin_full_box("stsd", 0);
  w.u32(1);
  write_av01_entry(w, m);
  w.end_box(stsd);
  const auto stts = w.begin_full_box("stts", 0);
  // One run covers the whole track: n samples, each lasting one tick.
  w.u32(1);
  w.u32(n);
  w.u32(1);
  w.end_box(stts);
  const auto stsc = w.begin_full_box("stsc", 0);
  w.u32(1);
  w.u32(1);  // first_chunk
  w.u32(n);  // samples_per_chunk: all in one chunk
  w.u32(1);
  w.end_box(stsc);
  const auto stsz = w.begin_full_box("stsz", 0);
  w.u32(0);  // sizes listed
  w.u32(n);
  // One 4-byte entry per sample in file order. With a single chunk, a reader finds a packet by
  // adding the sizes before it to the chunk offset, so order matters as much as value.
  for (const SampleRecord& sample : m.samples) w.u32(sample.size);
  w.end_box(stsz);
  const auto co64 = w.begin_full_box("co64", 0);
  w.u32(1);
  w.u64(kMp4HeadBytes);  // the one chunk starts at the first packet byte
  w.end_box(co64);
  // Written even when keys is empty: a present stss with no entries says no sample is a sync
  // point, while an absent one says all are.
  const auto stss = w.begin_full_box("stss", 0);
  w.u32(static_cast<std::uint32_t>(keys.size()));
  for (std::uint32_t key : keys) w.u32(key);
  w.end_box(stss);
  w.end_box(stbl);
}

void write_mdia(BoxWriter& w, const Mp4Movie& m, std::uint32_t n,
                std::span<const std::uint32_t> keys) {
  const auto mdia = w.begin_box("mdia");
  const auto mdhd = w.begin_full_box("mdhd", 0);
  w.u32(0);
  w.u32(0);
  w.u32(m.timescale);
  w.u32(n);
  // Three 5-bit letters, each less 0x60: u 21, n 14, d 4 give 21 * 1024 + 14 * 32 + 4 = 0x55C4.
  w.u16(0x55C4);  // "und"
  w.u16(0);
  w.end_box(mdhd);
  const auto hdlr = w.begin_full_box("hdlr", 0);
  w.u32(0);
  w.fourcc("vide");
  w.zeros(12);
  // The explicit length 13 keeps the terminating zero, which a view built from the literal alone
  // would drop.
  constexpr std::string_view kName{"VideoHandler\0", 13};
  w.raw({reinterpret_cast<const std::uint8_t*>(kName.data()), kName.size()});
  w.end_box(hdlr);
  const auto minf = w.begin_box("minf");
  const auto vmhd = w.begin_full_box("vmhd", 1);
  w.zeros(2 + 6);  // graphicsmode, opcolor
  w.end_box(vmhd);
  const auto dinf = w.begin_box("dinf");
  const auto dref = w.begin_full_box("dref", 0);
  w.u32(1);
  const auto url = w.begin_full_box("url ", 1);  // media in this file
  w.end_box(url);
  w.end_box(dref);
  w.end_box(dinf);
  write_stbl(w, m, n, keys);
  w.end_box(minf);
  w.end_box(mdia);
}

}  // namespace

std::array<std::uint8_t, kMp4HeadBytes> mp4_file_head() {
  BoxWriter w;
  const auto ftyp = w.begin_box("ftyp");
  w.fourcc("isom");
  w.u32(0x200);
  for (std::string_view brand : {"isom", "iso2", "av01", "mp41"}) w.fourcc(brand);
  w.end_box(ftyp);
  // Written by hand because end_box would replace the marker 1 with a 32-bit size.
  w.u32(1);  // mdat with a 64-bit size, completed at finish
  w.fourcc("mdat");
  w.u64(0);
  const std::vector<std::uint8_t> bytes = std::move(w).take();
  std::array<std::uint8_t, kMp4HeadBytes> head{};
  // The copy takes exactly 48 bytes, 32 of ftyp and 16 of mdat header. Adding or removing a brand
  // moves this total by four, and kMp4HeadBytes and kMdatLargesizeOffset with it.
  std::memcpy(head.data(), bytes.data(), head.size());
  return head;
}

std::vector<std::uint8_t> build_moov_box(const Mp4Movie& movie) {
  const auto n = static_cast<std::uint32_t>(movie.samples.size());
  const std::vector<std::uint32_t> keys = key_sample_numbers(movie.samples);
  BoxWriter w;
  const auto moov = w.begin_box("moov");
  write_mvhd(w, movie, n);
  const auto trak = w.begin_box("trak");
  write_tkhd(w, movie, n);
  write_mdia(w, movie, n, keys);
  w.end_box(trak);
  w.end_box(moov);
  return std::move(w).take();
}

}  // namespace tavrel::viewer
