#include "viewer/record/video_writer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "base/thread_name.h"
#include "viewer/record/open_recordings.h"
#include "viewer/termination_signals.h"

namespace tavrel::viewer {

namespace {

// Runs on the encoder thread. Whatever way the body ends, the receiving end
// closes, so a caller blocked on a full queue wakes and learns the thread is gone.
void run_encoder_thread(EncoderState state, std::shared_ptr<FrameQueue> frames,
                        std::shared_ptr<EncoderThreadOutcome> outcome) {
  base::set_current_thread_name("tavrel-av1-encode");
  std::optional<std::expected<RecordingSummary, RecordError>> result;
  try {
    result = encoder_thread_main(std::move(state), *frames);
  } catch (...) {
    // Counted as a panic: the outcome stays empty and the joiner reports it.
  }
  {
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(result);
    outcome->ended_for_signal = frames->ended_for_signal();
    outcome->done = true;
  }
  outcome->ended.notify_all();
  frames->close_receiver();
  forget_open_recording(*frames);
}

// How much longer a caller waits for a signal's ending once its deadline
// has passed: by then the process should have ended.
constexpr std::chrono::seconds kSignalEndingGrace{1};

}  // namespace

VideoWriter& VideoWriter::operator=(VideoWriter&& other) noexcept {
  if (this != &other) {
    abandon();
    opener_ = other.opener_;
    sender_ = std::move(other.sender_);
    encoder_thread_ = std::move(other.encoder_thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

VideoWriter::~VideoWriter() { abandon(); }

void VideoWriter::drop_sender() {
  if (sender_) {
    sender_->close_sender();
    sender_.reset();
  }
}

bool VideoWriter::opened_in_this_process() const { return opener_ == ::getpid(); }

void VideoWriter::abandon() noexcept {
  if (!sender_ && !encoder_thread_.joinable() && !outcome_) return;
  if (!opened_in_this_process()) {
    leak_inherited();
    return;
  }
  drop_sender();
  // A joinable std::thread must not be destroyed; the detached thread
  // completes the file on its own.
  if (encoder_thread_.joinable()) encoder_thread_.detach();
}

// A forked child's copy: the queue's lock may be held by one of the parent's
// threads, the thread handle names a thread this process does not have,
// and the parent's encoder still writes the file. Kept for good instead.
void VideoWriter::leak_inherited() noexcept {
  struct Inherited {
    std::shared_ptr<FrameQueue> sender;
    std::thread thread;
    std::shared_ptr<EncoderThreadOutcome> outcome;
  };
  auto* kept = new (std::nothrow) Inherited{std::move(sender_), std::move(encoder_thread_), std::move(outcome_)};
  if (kept != nullptr) return;
  // Without memory for that: the handle is let go as the only way a
  // joinable std::thread may end; the queue is not closed.
  if (encoder_thread_.joinable()) encoder_thread_.detach();
}

std::expected<VideoWriter, RecordError> video_writer_new(const std::filesystem::path& path,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint8_t quality) {
  auto state = video_writer_open(path, width, height, fps, quality);
  if (!state) return std::unexpected(std::move(state.error()));
  VideoWriter writer;
  writer.opener_ = ::getpid();
  writer.sender_ = std::make_shared<FrameQueue>();
  writer.outcome_ = std::make_shared<EncoderThreadOutcome>();
  remember_open_recording(writer.sender_);
  try {
    writer.encoder_thread_ = std::thread(run_encoder_thread, std::move(*state), writer.sender_, writer.outcome_);
  } catch (const std::system_error& error) {
    // The state (and with it the file, holding its 48-byte head) is discarded.
    forget_open_recording(*writer.sender_);
    writer.sender_.reset();
    return std::unexpected(RecordError::thread_start(error.code()));
  }
  return writer;
}

std::expected<void, RecordError> video_writer_write_frame(VideoWriter& writer, std::vector<std::uint8_t> bytes,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t channels) {
  if (!writer.opened_in_this_process()) return std::unexpected(RecordError::opened_before_fork());
  if (!writer.sender_) return std::unexpected(RecordError::already_finished());
  const std::shared_ptr<FrameQueue> frames = writer.sender_;
  if (frames->send({std::move(bytes), width, height, channels})) return {};
  writer.drop_sender();
  if (frames->ended_for_signal()) {
    // The process is ending by a signal once the file is complete.
    wait_for_signal_ending();
    (void)join_encoder_thread(writer);
    return std::unexpected(RecordError::ended_by_signal());
  }
  // The encoder thread is gone while frames could still come.
  auto result = join_encoder_thread(writer);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::unexpected(RecordError::thread_exited());
}

std::expected<RecordingSummary, RecordError> video_writer_finish(VideoWriter& writer) {
  for (;;) {
    if (auto finished = video_writer_finish_by(writer, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
      return std::move(*finished);
    }
  }
}

std::optional<std::expected<RecordingSummary, RecordError>> video_writer_finish_by(
    VideoWriter& writer, std::chrono::steady_clock::time_point until) {
  if (!writer.opened_in_this_process()) return std::unexpected(RecordError::opened_before_fork());
  writer.drop_sender();
  if (!writer.encoder_thread_.joinable() || !writer.outcome_) return std::unexpected(RecordError::already_finished());
  EncoderThreadOutcome& outcome = *writer.outcome_;
  bool ended_for_signal = false;
  {
    std::unique_lock lock(outcome.mutex);
    if (!outcome.ended.wait_until(lock, until, [&] { return outcome.done; })) return std::nullopt;
    ended_for_signal = outcome.ended_for_signal;
  }
  if (ended_for_signal) {
    // The process is ending by the signal: the caller does not go on.
    if (auto deadline = signal_ending_deadline()) {
      const auto given_up = *deadline + kSignalEndingGrace;
      if (std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_until(std::min(until, given_up));
        return std::nullopt;
      }
    }
  }
  return join_encoder_thread(writer);
}

std::expected<RecordingSummary, RecordError> join_encoder_thread(VideoWriter& writer) {
  if (!writer.encoder_thread_.joinable()) return std::unexpected(RecordError::already_finished());
  writer.encoder_thread_.join();
  std::shared_ptr<EncoderThreadOutcome> outcome = std::move(writer.outcome_);
  if (!outcome || !outcome->result) return std::unexpected(RecordError::thread_panicked());
  return std::move(*outcome->result);
}

}  // namespace tavrel::viewer
