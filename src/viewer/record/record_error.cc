/*
 * Builds each recorder failure as a kind paired with its finished text. Arguments are formatted
 * into an owned string at once, so the result keeps no reference to a path, status or error code.
 * Equality compares the text as well as the kind, so a change of wording also changes which errors
 * compare equal.
 */
#include "viewer/record/record_error.h"

#include <fmt/format.h>

namespace tavrel::viewer {

using Kind = RecordError::Kind;

RecordError RecordError::frame_too_small(std::uint32_t width, std::uint32_t height) {
  return {Kind::kFrameTooSmall, fmt::format("frame too small to record: {}x{}", width, height)};
}
// The limit matches the 16-bit picture fields of the av01 sample entry, where 65536 would be
// stored as 0.
RecordError RecordError::frame_too_large(std::uint32_t width, std::uint32_t height) {
  return {Kind::kFrameTooLarge,
          fmt::format("frame too large to record: {}x{} (max 65535 per side)", width, height)};
}
RecordError RecordError::encoder_context(std::uint32_t width, std::uint32_t height) {
  // rav1e's C interface gives no reason for a refused configuration; the
  // picture size is what it refuses in practice (below 16 per side).
  return {Kind::kEncoderContext,
          fmt::format("rav1e context creation failed for a {}x{} picture", width, height)};
}
// For failures with no file to name. It shares kIo with cannot_create and cannot_write, so only
// the text tells the three apart.
RecordError RecordError::io(std::error_code error) { return {Kind::kIo, error.message()}; }
RecordError RecordError::cannot_create(const std::filesystem::path& path, std::error_code error) {
  return {Kind::kIo, fmt::format("cannot create {}: {}", path.string(), error.message())};
}
RecordError RecordError::cannot_write(const std::filesystem::path& path, std::error_code error) {
  return {Kind::kIo, fmt::format("cannot write {}: {}", path.string(), error.message())};
}
// Carries the system's text alone; the kind is what says that a thread failed to start.
RecordError RecordError::thread_start(std::error_code error) {
  return {Kind::kThreadStart, error.message()};
}
RecordError RecordError::already_finished() {
  return {Kind::kAlreadyFinished, "video writer already finished"};
}
RecordError RecordError::thread_panicked() { return {Kind::kThreadPanicked, "encoder thread panicked"}; }
RecordError RecordError::thread_exited() {
  return {Kind::kThreadExited, "encoder thread exited unexpectedly"};
}
// The expected size comes first. All four arguments have one type, so a swapped pair still
// compiles: 640, 480, 320, 240 reads "expected 640x480, got 320x240".
RecordError RecordError::frame_size_changed(std::uint32_t expected_width, std::uint32_t expected_height,
                                            std::uint32_t width, std::uint32_t height) {
  return {Kind::kFrameSizeChanged,
          fmt::format("frame size changed mid-recording: expected {}x{}, got {}x{}", expected_width,
                      expected_height, width, height)};
}
RecordError RecordError::not_hwc_image() {
  return {Kind::kNotHwcImage, "frame is not a 1/3/4-channel HWC image"};
}
// The status is copied into the message, so the view need only last for the call.
RecordError RecordError::encoder_submit(std::string_view status) {
  return {Kind::kEncoderSubmit, fmt::format("rav1e frame submission failed: {}", status)};
}
RecordError RecordError::encoder_receive(std::string_view status) {
  return {Kind::kEncoderReceive, fmt::format("rav1e packet receive failed: {}", status)};
}
RecordError RecordError::encoder_flush_stalled() {
  return {Kind::kEncoderFlushStalled, "rav1e did not report completion after flush"};
}
RecordError RecordError::no_frames() { return {Kind::kNoFrames, "no frames were recorded"}; }

RecordError RecordError::ended_by_signal() {
  return {Kind::kEndedBySignal, "recording ended by a termination signal"};
}

RecordError RecordError::opened_before_fork() {
  // std::string must be named here because a string_view does not convert to it implicitly.
  return {Kind::kOpenedBeforeFork, std::string(kOpenedBeforeForkText)};
}

}  // namespace tavrel::viewer
