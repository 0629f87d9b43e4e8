#include "viewer/record/av1_encoder.h"

#include <rav1e.h>

#include <algorithm>
#include <thread>

namespace tavrel::viewer {

namespace {

constexpr int kSpeedPreset = 10;
constexpr int kMaxKeyFrameInterval = 150;
// rav1e reads 40 frames ahead by default, so some 45 frames sat inside the
// encoder beyond the queue of three: a finish (or the Ctrl+C that ends a
// script) waited for all of them to be encoded, and at 1280x720 they held
// half a gigabyte. One frame ahead, the least rav1e takes, leaves four
// frames inside it.
constexpr int kRdoLookaheadFrames = 1;
// That look-ahead was also where rav1e ran frames side by side; four tiles
// (fewer where the picture has too few superblocks) give the work back to
// its threads within each frame, so a finish waits about a second for the
// frames still inside.
constexpr int kTiles = 4;

// rav1e's own default runs every context on one rayon pool for the whole
// process, a worker per core: a child forked after the parent had recorded
// found that pool without its threads and waited for it for ever. A pool of
// the recording's own, one worker per tile and no more than the cores,
// encodes as fast and goes with its context.
int encoder_worker_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? kTiles : std::min(kTiles, static_cast<int>(cores));
}

struct Av1ConfigUnref {
  void operator()(RaConfig* config) const { rav1e_config_unref(config); }
};
struct Av1FrameUnref {
  void operator()(RaFrame* frame) const { rav1e_frame_unref(frame); }
};
struct Av1DataUnref {
  void operator()(RaData* data) const { rav1e_data_unref(data); }
};

// Every key and value below is one rav1e documents; a refusal would be a
// build against another rav1e, reported as the context failure.
bool configure_av1(RaConfig* config, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                   std::uint8_t quality) {
  bool ok = rav1e_config_parse_int(config, "width", static_cast<int>(width)) == 0;
  ok = ok && rav1e_config_parse_int(config, "height", static_cast<int>(height)) == 0;
  ok = ok && rav1e_config_parse_int(config, "speed", kSpeedPreset) == 0;
  // After the speed preset, which sets its own look-ahead.
  ok = ok && rav1e_config_parse_int(config, "rdo_lookahead_frames", kRdoLookaheadFrames) == 0;
  ok = ok && rav1e_config_parse_int(config, "tiles", kTiles) == 0;
  ok = ok && rav1e_config_parse_int(config, "threads", encoder_worker_threads()) == 0;
  ok = ok && rav1e_config_parse_int(config, "quantizer", av1_quantizer_for_quality(quality)) == 0;
  ok = ok && rav1e_config_parse_int(config, "min_key_frame_interval", 0) == 0;
  ok = ok && rav1e_config_parse_int(config, "key_frame_interval", kMaxKeyFrameInterval) == 0;
  ok = ok && rav1e_config_parse(config, "low_latency", "true") == 0;
  rav1e_config_set_time_base(config, RaRational{1, fps == 0 ? 1u : fps});
  ok = ok && rav1e_config_set_pixel_format(config, 8, RA_CHROMA_SAMPLING_CS420,
                                           RA_CHROMA_SAMPLE_POSITION_UNKNOWN,
                                           RA_PIXEL_RANGE_LIMITED) == 0;
  return ok;
}

}  // namespace

std::uint8_t av1_quantizer_for_quality(std::uint8_t quality) {
  const unsigned q = std::clamp<unsigned>(quality, 1, 100);
  return static_cast<std::uint8_t>((100 - q) * 255 / 100);
}

void Av1Packet::Unref::operator()(RaPacket* packet) const { rav1e_packet_unref(packet); }

std::span<const std::uint8_t> Av1Packet::bytes() const { return {packet_->data, packet_->len}; }

bool Av1Packet::key_frame() const { return packet_->frame_type == RA_FRAME_TYPE_KEY; }

void Av1Encoder::Unref::operator()(RaContext* context) const { rav1e_context_unref(context); }

std::expected<Av1Encoder, RecordError> Av1Encoder::create(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps, std::uint8_t quality) {
  std::unique_ptr<RaConfig, Av1ConfigUnref> config(rav1e_config_default());
  if (!config || !configure_av1(config.get(), width, height, fps, quality)) {
    return std::unexpected(RecordError::encoder_context(width, height));
  }
  RaContext* context = rav1e_context_new(config.get());
  if (context == nullptr) return std::unexpected(RecordError::encoder_context(width, height));
  return Av1Encoder(context);
}

std::expected<void, RecordError> Av1Encoder::send_picture(const Yuv420Planes& planes) {
  std::unique_ptr<RaFrame, Av1FrameUnref> frame(rav1e_frame_new(context_.get()));
  if (!frame) return std::unexpected(RecordError::encoder_submit(rav1e_status_to_str(RA_ENCODER_STATUS_FAILURE)));
  rav1e_frame_fill_plane(frame.get(), 0, planes.y.data(), planes.y.size(), planes.luma_width, 1);
  rav1e_frame_fill_plane(frame.get(), 1, planes.u.data(), planes.u.size(), planes.chroma_width, 1);
  rav1e_frame_fill_plane(frame.get(), 2, planes.v.data(), planes.v.size(), planes.chroma_width, 1);
  const RaEncoderStatus status = rav1e_send_frame(context_.get(), frame.get());
  if (status != RA_ENCODER_STATUS_SUCCESS) {
    return std::unexpected(RecordError::encoder_submit(rav1e_status_to_str(status)));
  }
  return {};
}

std::expected<void, RecordError> Av1Encoder::send_end_of_input() {
  if (input_ended_) return {};
  const RaEncoderStatus status = rav1e_send_frame(context_.get(), nullptr);
  if (status != RA_ENCODER_STATUS_SUCCESS) {
    return std::unexpected(RecordError::encoder_submit(rav1e_status_to_str(status)));
  }
  input_ended_ = true;
  return {};
}

std::expected<Av1Encoder::Received, RecordError> Av1Encoder::receive() {
  RaPacket* raw = nullptr;
  const RaEncoderStatus status = rav1e_receive_packet(context_.get(), &raw);
  switch (status) {
    case RA_ENCODER_STATUS_SUCCESS: {
      Av1Packet packet;
      packet.packet_.reset(raw);
      return Received(std::move(packet));
    }
    case RA_ENCODER_STATUS_NEED_MORE_DATA:
    case RA_ENCODER_STATUS_ENCODED:
      return Received(NotReady{});
    case RA_ENCODER_STATUS_LIMIT_REACHED:
      return Received(EndOfStream{});
    default:
      if (raw != nullptr) rav1e_packet_unref(raw);
      return std::unexpected(RecordError::encoder_receive(rav1e_status_to_str(status)));
  }
}

std::vector<std::uint8_t> Av1Encoder::configuration_record() const {
  std::unique_ptr<RaData, Av1DataUnref> data(rav1e_container_sequence_header(context_.get()));
  if (!data) return {};
  return {data->data, data->data + data->len};
}

}  // namespace tavrel::viewer
