// VideoWriter: records frames as AV1 video into an MP4 file, encoding on a
// thread of its own ("tavrel-av1-encode").
//
// The caller hands over one frame at a time; the frame goes into a queue of
// three and the call returns while the encoder thread converts, encodes and
// appends it. Finishing drains the encoder and writes the index, so the file
// plays. Not safe for concurrent callers: one caller at a time uses a writer
// (the Python class serialises its calls). Errors found on the encoder thread
// are held and reported by the next finish, or by a write that finds the
// thread gone.
//
// Dropping an unfinished writer closes its queue and detaches the thread:
// the thread still encodes what was queued and completes the file on its own,
// provided the process lives that long; nobody receives its result.
//
// A SIGTERM or SIGHUP while the recording is open ends it as a finish does
// (termination_signals.h): the frames queued so far are encoded, the file
// is completed, and the process then ends by that signal. A write or finish
// that meets a recording so ended waits for that end instead of going on.
//
// In a process forked after the writer was opened, the writer is dead: the
// child has a copy of its queue but not its encoder thread, and shares the
// parent's file descriptor. Every write and finish there fails at once with
// kOpenedBeforeForkText, and dropping it leaks its queue, thread handle and
// outcome, so the child neither waits for a thread it does not have nor
// touches what the parent still records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "viewer/record/encoder_state.h"
#include "viewer/record/frame_queue.h"
#include "viewer/record/record_error.h"

namespace tavrel::viewer {

// The encoder thread's result, kept where the joining caller finds it; set
// once by the thread at its end, under the lock.
struct EncoderThreadOutcome {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool ended_for_signal = false;                                       // a termination signal ended it
  std::optional<std::expected<RecordingSummary, RecordError>> result;  // none: it panicked
};

class VideoWriter {
 public:
  VideoWriter(VideoWriter&&) noexcept = default;
  VideoWriter& operator=(VideoWriter&& other) noexcept;
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;
  ~VideoWriter();

  // Open while the queue and the thread are both held; finished for good
  // once both are gone.
  bool finished() const { return !sender_ && !encoder_thread_.joinable(); }
  // False in a child forked after the opening.
  bool opened_in_this_process() const;

 private:
  friend std::expected<VideoWriter, RecordError> video_writer_new(const std::filesystem::path&,
                                                                  std::uint32_t, std::uint32_t,
                                                                  std::uint32_t, std::uint8_t);
  friend std::expected<void, RecordError> video_writer_write_frame(VideoWriter&, std::vector<std::uint8_t>,
                                                                   std::uint32_t, std::uint32_t,
                                                                   std::uint32_t);
  friend std::expected<RecordingSummary, RecordError> video_writer_finish(VideoWriter&);
  friend std::optional<std::expected<RecordingSummary, RecordError>> video_writer_finish_by(
      VideoWriter&, std::chrono::steady_clock::time_point);
  friend std::expected<RecordingSummary, RecordError> join_encoder_thread(VideoWriter&);

  VideoWriter() = default;
  void drop_sender();
  void abandon() noexcept;
  void leak_inherited() noexcept;

  pid_t opener_ = 0;                    // the process that opened it
  std::shared_ptr<FrameQueue> sender_;  // absent once finished
  std::thread encoder_thread_;          // not joinable once joined
  std::shared_ptr<EncoderThreadOutcome> outcome_;
};

// Opens the recording (video_writer_open: size 2..65535 per side, encoder,
// file head) and starts the encoder thread. `quality` is 0..255, read as
// 1..100; fps 0 records at 1 frame per second.
std::expected<VideoWriter, RecordError> video_writer_new(const std::filesystem::path& path,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint8_t quality);

// Queues one frame, taking its bytes over; blocks while three frames wait.
// The frame is checked later, on the encoder thread. Fails with "video writer
// already finished" after finish, and, when the encoder thread has ended,
// with its error ("encoder thread panicked", "encoder thread exited
// unexpectedly"); the writer is then finished. In a forked child, fails
// with kOpenedBeforeForkText and changes nothing.
std::expected<void, RecordError> video_writer_write_frame(VideoWriter& writer, std::vector<std::uint8_t> bytes,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t channels);

// Closes the queue, waits for the encoder thread and returns its result:
// (sample count, encoded width, encoded height), or the first error of the
// recording. A second call fails with "video writer already finished"; in
// a forked child, every call fails with kOpenedBeforeForkText at once.
std::expected<RecordingSummary, RecordError> video_writer_finish(VideoWriter& writer);

// video_writer_finish in slices: nothing when `until` came before the
// encoder thread's end. The writer then stays finishing (every write
// refused with "video writer already finished"), and a later call goes on
// waiting; dropping it leaves the thread to complete the file on its own.
std::optional<std::expected<RecordingSummary, RecordError>> video_writer_finish_by(
    VideoWriter& writer, std::chrono::steady_clock::time_point until);

// Takes the thread out of the writer and waits for it; "video writer already
// finished" when it was already taken.
std::expected<RecordingSummary, RecordError> join_encoder_thread(VideoWriter& writer);

}  // namespace tavrel::viewer
