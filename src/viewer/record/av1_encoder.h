// Av1Encoder: the recorder's AV1 encoder, rav1e behind its C interface,
// configured once for every recording alike.
//
// One picture in, packets out: `send_picture`, then `receive` until it says
// not ready; `send_end_of_input` once, then `receive` until end of stream.
// Owned by one thread at a time. Each encoder runs rav1e on a worker pool of
// its own (up to four threads), started with it and ended with it, so a
// forked child's recordings never wait for threads its parent had.
#pragma once

#include <rav1e.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "viewer/record/record_error.h"
#include "viewer/record/rgb_to_yuv420.h"

namespace tavrel::viewer {

// The base quantizer for a quality: floor((100 - Q) × 255 / 100), Q being
// `quality` clamped to 1..100 (0 and 1 give 252, 100 and above give 0).
std::uint8_t av1_quantizer_for_quality(std::uint8_t quality);

// One encoded temporal unit, exactly as rav1e emitted it.
class Av1Packet {
 public:
  std::span<const std::uint8_t> bytes() const;
  bool key_frame() const;

 private:
  friend class Av1Encoder;
  struct Unref {
    void operator()(RaPacket* packet) const;
  };
  std::unique_ptr<RaPacket, Unref> packet_;
};

class Av1Encoder {
 public:
  // What `receive` may hand back besides a packet.
  struct NotReady {};     // needs more input, or encoded without output yet
  struct EndOfStream {};  // every packet after the end of input was delivered
  using Received = std::variant<Av1Packet, NotReady, EndOfStream>;

  // A W × H encoder (both even, at least 2): speed 10, one frame of look-ahead
  // (so at most four frames are inside it), four tiles and as many worker
  // threads (fewer on fewer cores), constant quantizer from `quality`, key
  // frames at most 150 apart and anywhere sooner, low latency, time base
  // 1/fps (0 read as 1), 8-bit 4:2:0 limited range, every other setting
  // rav1e's default. rav1e refuses pictures below 16 per side here, as the
  // context-creation failure.
  static std::expected<Av1Encoder, RecordError> create(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t fps, std::uint8_t quality);

  // Copies the planes into a new picture and submits it.
  std::expected<void, RecordError> send_picture(const Yuv420Planes& planes);
  // Signals the end of input; later calls do nothing.
  std::expected<void, RecordError> send_end_of_input();
  std::expected<Received, RecordError> receive();

  // rav1e's own codec configuration record for this stream (the av1C payload).
  std::vector<std::uint8_t> configuration_record() const;

 private:
  struct Unref {
    void operator()(RaContext* context) const;
  };
  explicit Av1Encoder(RaContext* context) : context_(context) {}

  std::unique_ptr<RaContext, Unref> context_;
  bool input_ended_ = false;
};

}  // namespace tavrel::viewer
