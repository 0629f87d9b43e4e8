// EncoderState: everything one recording's encoder thread owns, and the steps
// it runs on it: open, encode each frame, drain packets, complete the file.
//
// Built by video_writer_open on the caller's thread, then moved into the
// encoder thread, which alone touches it. The file is laid out as
// mp4_layout.h describes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "viewer/record/av1_encoder.h"
#include "viewer/record/buffered_file.h"
#include "viewer/record/frame_queue.h"
#include "viewer/record/record_error.h"
#include "viewer/record/rgb_to_yuv420.h"
#include "viewer/record/sample_record.h"

namespace tavrel::viewer {

// What a finished recording reports: the sample count and the encoded
// (even) picture size.
struct RecordingSummary {
  std::uint32_t frame_count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const RecordingSummary&, const RecordingSummary&) = default;
};

struct EncoderState {
  Av1Encoder encoder;
  BufferedFile output;
  std::vector<SampleRecord> samples;
  Yuv420Planes planes;          // reused for every frame
  std::uint64_t mdat_bytes = 0;  // packet bytes written after the mdat header
  std::uint32_t width = 0;       // as given at open, odd sizes kept
  std::uint32_t height = 0;
  std::uint32_t fps = 1;         // 0 at open is kept as 1
  std::filesystem::path path;    // named by the file's errors
};

// Checks the size (each side 2..65535), configures the encoder, creates the
// file at `path` and writes its first 48 bytes.
std::expected<EncoderState, RecordError> video_writer_open(const std::filesystem::path& path,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t fps, std::uint8_t quality);

// Validates one frame against the recording (same size as at open; 1, 3 or 4
// channels with enough bytes), converts it, submits it and writes the packets
// that are ready.
std::expected<void, RecordError> encode_frame(EncoderState& state, std::span<const std::uint8_t> bytes,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t channels);

// Moves every packet the encoder has ready into the file. When `flushing`, it
// asks until the end of stream, failing after 100,001 answers in a row
// without a packet.
std::expected<void, RecordError> write_packets(EncoderState& state, bool flushing);

// Drains the encoder, appends the movie box and sets the mdat size. Fails
// with "no frames were recorded" (leaving the 48-byte head) when nothing was
// encoded.
std::expected<RecordingSummary, RecordError> finish_mp4(EncoderState& state);

// Body of the encoder thread: encodes every frame received until the sending
// end closes; after the first error the rest are received and dropped, and
// that error is the result, the file left without its movie box.
std::expected<RecordingSummary, RecordError> encoder_thread_main(EncoderState state, FrameQueue& frames);

}  // namespace tavrel::viewer
