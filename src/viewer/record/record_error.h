// RecordError: every failure of the video recorder, as one kind and the text
// the caller is shown.
//
// Texts of the recorder's own failures:
//   FrameTooSmall        "frame too small to record: {w}x{h}"
//   FrameTooLarge        "frame too large to record: {w}x{h} (max 65535 per side)"
//   AlreadyFinished      "video writer already finished"
//   ThreadPanicked       "encoder thread panicked"
//   ThreadExited         "encoder thread exited unexpectedly"
//   FrameSizeChanged     "frame size changed mid-recording: expected {w}x{h}, got {w}x{h}"
//   NotHwcImage          "frame is not a 1/3/4-channel HWC image"
//   NoFrames             "no frames were recorded"
//   EndedBySignal        "recording ended by a termination signal"
//   OpenedBeforeFork     kOpenedBeforeForkText
//   EncoderContext       "rav1e context creation failed for a {W}x{H} picture"
//   EncoderSubmit        "rav1e frame submission failed: {status}"
//   EncoderReceive       "rav1e packet receive failed: {status}"
//   EncoderFlushStalled  "rav1e did not report completion after flush"
// File failures name the file: "cannot create {path}: {os text}" and
// "cannot write {path}: {os text}" (Io); other system failures (Io for want
// of memory, ThreadStart) carry the operating system's own text unchanged.
// {status} is rav1e's own name of its status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::viewer {

// A writer used in a process forked after it was opened: the child has a
// copy of its queue but not its encoder thread, and shares the parent's
// file descriptor.
inline constexpr std::string_view kOpenedBeforeForkText =
    "this video writer was opened before this process was forked: its encoder thread did not come along and its "
    "file is the parent's; open video writers in the process that records, or start children with the 'spawn' or "
    "'forkserver' start method (multiprocessing.get_context('spawn'))";

struct RecordError {
  enum class Kind {
    kFrameTooSmall,
    kFrameTooLarge,
    kEncoderContext,
    kIo,
    kThreadStart,
    kAlreadyFinished,
    kThreadPanicked,
    kThreadExited,
    kFrameSizeChanged,
    kNotHwcImage,
    kEncoderSubmit,
    kEncoderReceive,
    kEncoderFlushStalled,
    kNoFrames,
    kEndedBySignal,
    kOpenedBeforeFork,
  };

  Kind kind;
  std::string message;

  static RecordError frame_too_small(std::uint32_t width, std::uint32_t height);
  static RecordError frame_too_large(std::uint32_t width, std::uint32_t height);
  static RecordError encoder_context(std::uint32_t width, std::uint32_t height);
  static RecordError io(std::error_code error);
  static RecordError cannot_create(const std::filesystem::path& path, std::error_code error);
  static RecordError cannot_write(const std::filesystem::path& path, std::error_code error);
  static RecordError thread_start(std::error_code error);
  static RecordError already_finished();
  static RecordError thread_panicked();
  static RecordError thread_exited();
  static RecordError frame_size_changed(std::uint32_t expected_width, std::uint32_t expected_height,
                                        std::uint32_t width, std::uint32_t height);
  static RecordError not_hwc_image();
  static RecordError encoder_submit(std::string_view status);
  static RecordError encoder_receive(std::string_view status);
  static RecordError encoder_flush_stalled();
  static RecordError no_frames();
  static RecordError ended_by_signal();
  static RecordError opened_before_fork();

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

}  // namespace tavrel::viewer
