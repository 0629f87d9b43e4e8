/*
 * Turns a stream of raw frames into an MP4 file holding AV1. Opening writes a fixed head, each
 * frame is converted to YUV and submitted, and the packets that come out are appended while their
 * sizes and key flags collect in `samples`. Finishing builds the movie box from those entries and
 * then fills in the media data size left open in the head. `encoder_thread_main` drives this from
 * the queue. File bytes, `mdat_bytes` and `samples` must advance together, since the movie box
 * describes packets in file order.
 */
#include "viewer/record/encoder_state.h"

#include <array>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "viewer/frame_to_rgb.h"
#include "viewer/record/mp4_layout.h"

namespace tavrel::viewer {

namespace {

// The largest value of 16 bits, the width an MP4 sample entry has for each picture side.
constexpr std::uint32_t kMaxRecordSide = 65535;
// How often a flushing drain may hear "not ready" in a row before it gives up
// on an encoder that never reports its end.
constexpr std::uint32_t kFlushNotReadyLimit = 100'001;

std::expected<void, RecordError> write_or_error(BufferedFile& file, const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  if (auto written = file.write(bytes); !written)
    return std::unexpected(RecordError::cannot_write(path, written.error()));
  return {};
}

}  // namespace

std::expected<EncoderState, RecordError> video_writer_open(const std::filesystem::path& path,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t fps, std::uint8_t quality) {
  if (width < 2 || height < 2) return std::unexpected(RecordError::frame_too_small(width, height));
  if (width > kMaxRecordSide || height > kMaxRecordSide) {
    return std::unexpected(RecordError::frame_too_large(width, height));
  }
  const std::uint32_t timescale = fps == 0 ? 1 : fps;
  // Clearing the lowest bit rounds odd sides down, 641 × 481 becoming 640 × 480, because 4:2:0
  // chroma covers two pixels each way. The encoder comes before the file, so a size it refuses
  // leaves an existing file at `path` untouched.
  auto encoder = Av1Encoder::create(width & ~1u, height & ~1u, timescale, quality);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  auto file = BufferedFile::create(path);
  if (!file) return std::unexpected(RecordError::cannot_create(path, file.error()));
  const std::array<std::uint8_t, kMp4HeadBytes> head = mp4_file_head();
  if (auto written = write_or_error(*file, path, head); !written) return std::unexpected(written.error());
  Yuv420Planes planes;
  try {
    planes = make_yuv420_planes(width, height);
  } catch (const std::bad_alloc&) {
    // Up to 6 GiB of planes for the largest pictures: refused as the system's
    // own out-of-memory error rather than thrown at the caller.
    return std::unexpected(RecordError::io(std::make_error_code(std::errc::not_enough_memory)));
  }
  // The values follow the member order of EncoderState: the empty braces are `samples` and the 0
  // is `mdat_bytes`.
  return EncoderState{std::move(*encoder), std::move(*file), {}, std::move(planes), 0, width, height, timescale, path};
}

std::expected<void, RecordError> encode_frame(EncoderState& state, std::span<const std::uint8_t> bytes,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t channels) {
  // Compared with the size given at open, not the even one: a recording opened at 641 wide takes
  // 641 and refuses 640.
  if (width != state.width || height != state.height) {
    return std::unexpected(RecordError::frame_size_changed(state.width, state.height, width, height));
  }
  const std::optional<std::size_t> needed = hwc_byte_count(width, height, channels);
  // A longer buffer is accepted, a shorter one refused before any pixel is read. A 640 × 480 frame
  // with 3 channels needs 921,600 bytes.
  if ((channels != 1 && channels != 3 && channels != 4) || !needed || bytes.size() < *needed) {
    return std::unexpected(RecordError::not_hwc_image());
  }
  // Three-channel frames are converted straight from the caller's bytes; one and four channels
  // first become an RGB copy.
  if (channels == 3) {
    rgb_to_yuv420(bytes, width, height, state.planes);
  } else {
    const std::optional<RgbFrame> rgb = frame_to_rgb(bytes, width, height, channels);
    if (!rgb) return std::unexpected(RecordError::not_hwc_image());
    rgb_to_yuv420(rgb->pixels, width, height, state.planes);
  }
  if (auto sent = state.encoder.send_picture(state.planes); !sent) return sent;
  // Draining after every submission keeps finished packets from piling up in the encoder.
  return write_packets(state, false);
}

std::expected<void, RecordError> write_packets(EncoderState& state, bool flushing) {
  std::uint32_t not_ready_in_a_row = 0;
  for (;;) {
    auto received = state.encoder.receive();
    if (!received) return std::unexpected(std::move(received.error()));
    if (auto* packet = std::get_if<Av1Packet>(&*received)) {
      const std::span<const std::uint8_t> bytes = packet->bytes();
      if (auto written = write_or_error(state.output, state.path, bytes); !written) return written;
      state.mdat_bytes += bytes.size();
      // Added only after the write succeeded, so a packet whose write failed never gets an entry.
      state.samples.push_back({static_cast<std::uint32_t>(bytes.size()), packet->key_frame()});
      not_ready_in_a_row = 0;
      continue;
    }
    if (std::holds_alternative<Av1Encoder::EndOfStream>(*received)) return {};
    // Between frames, not ready is the normal way out: the encoder wants another picture. While
    // flushing none will come, so the loop asks again.
    if (!flushing) return {};
    if (++not_ready_in_a_row >= kFlushNotReadyLimit) {
      return std::unexpected(RecordError::encoder_flush_stalled());
    }
  }
}

std::expected<RecordingSummary, RecordError> finish_mp4(EncoderState& state) {
  // Input must end before the flushing drain, which otherwise would never be told of the end of
  // stream.
  if (auto ended = state.encoder.send_end_of_input(); !ended) return std::unexpected(ended.error());
  if (auto drained = write_packets(state, true); !drained) return std::unexpected(drained.error());
  if (state.samples.empty()) return std::unexpected(RecordError::no_frames());
  // Takes the plane size, which is the encoded one, rather than the possibly odd size in
  // `state.width` and `state.height`. The box lands right after the last packet and is not counted
  // in `mdat_bytes`.
  const std::vector<std::uint8_t> moov = build_moov_box(
      {state.fps, state.planes.luma_width, state.planes.luma_height, state.samples, kAv1ConfigRecord});
  if (auto written = write_or_error(state.output, state.path, moov); !written) return std::unexpected(written.error());
  // An MP4 box size includes the box's own header.
  const std::uint64_t largesize = state.mdat_bytes + kMdatHeaderBytes;
  std::array<std::uint8_t, 8> field{};
  // Big-endian, highest byte first: shifts run from 56 down to 0, so 0x0102 is stored as six zero
  // bytes, then 01, 02.
  for (int i = 0; i < 8; ++i) field[i] = static_cast<std::uint8_t>(largesize >> (56 - 8 * i));
  // overwrite_at flushes the buffered moov first, so the size is set last.
  if (auto patched = state.output.overwrite_at(kMdatLargesizeOffset, field); !patched) {
    return std::unexpected(RecordError::cannot_write(state.path, patched.error()));
  }
  return RecordingSummary{static_cast<std::uint32_t>(state.samples.size()), state.planes.luma_width,
                          state.planes.luma_height};
}

// The state is taken by value, so the file is flushed and closed when this function's copy goes,
// on failure too.
std::expected<RecordingSummary, RecordError> encoder_thread_main(EncoderState state, FrameQueue& frames) {
  std::optional<RecordError> failure;
  while (std::optional<QueuedFrame> frame = frames.receive()) {
    // After a failure the frames are still taken, so the caller never blocks
    // on a full queue behind an encoder that has given up.
    if (failure) continue;
    if (auto encoded = encode_frame(state, frame->bytes, frame->width, frame->height, frame->channels);
        !encoded) {
      failure = std::move(encoded.error());
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return finish_mp4(state);
}

}  // namespace tavrel::viewer
