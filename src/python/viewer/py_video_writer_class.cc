// The PyVideoWriter class's constructor, methods and type spec.
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "python/client/blocking_call.h"
#include "python/client/client_timeout.h"
#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_ref.h"
#include "python/core/unsigned_convert.h"
#include "python/server/exit_hook.h"
#include "python/viewer/frame_buffer_view.h"
#include "python/viewer/open_at_exit.h"
#include "python/viewer/py_video_writer_object.h"
#include "python/viewer/video_writer_slot.h"

namespace tavrel::python {
namespace {

struct PyVideoWriterObject {
  PyObject_HEAD
  std::shared_ptr<VideoWriterSlot>* slot;  // null only while the object is being built
};

VideoWriterSlot& video_writer_slot_of(PyObject* self) {
  return **reinterpret_cast<PyVideoWriterObject*>(self)->slot;
}

PyObject* g_video_writer_type = nullptr;

PyObject* raise_record_error(const viewer::RecordError& error) {
  raise(PyExc_RuntimeError, error.message);
  return nullptr;
}

PyObject* raise_opened_before_fork() { return raise_record_error(viewer::RecordError::opened_before_fork()); }

// ---- construction

constexpr std::array<std::string_view, 5> kVideoWriterParams{"path", "width", "height", "fps", "quality"};
constexpr Signature kVideoWriterSignature{"PyVideoWriter.__new__", kVideoWriterParams, 3, {}};

constexpr std::uint32_t kDefaultRecordingFps = 30;
constexpr std::uint8_t kDefaultRecordingQuality = 60;

// A file path text. A NUL would cut the name the file system sees.
PyResult<std::string> convert_path(PyObject* object) {
  auto path = convert_str(object);
  if (path && path->find('\0') != std::string::npos) return raise(PyExc_ValueError, "embedded null character in path");
  return path;
}

PyObject* video_writer_new_body(PyTypeObject* type, const BoundArgs& args) {
  auto path = convert_param(args[0], "path", convert_path);
  if (!path) return nullptr;
  auto width = convert_param(args[1], "width", convert_uint32);
  if (!width) return nullptr;
  auto height = convert_param(args[2], "height", convert_uint32);
  if (!height) return nullptr;
  std::uint32_t fps = kDefaultRecordingFps;
  if (PyObject* given = args[3]) {
    auto value = convert_param(given, "fps", convert_uint32);
    if (!value) return nullptr;
    fps = *value;
  }
  std::uint8_t quality = kDefaultRecordingQuality;
  if (PyObject* given = args[4]) {
    auto value = convert_param(given, "quality", convert_uint8);
    if (!value) return nullptr;
    quality = *value;
  }

  // Before the file exists: an unfinished writer is finished at exit.
  if (!register_exit_hook()) return nullptr;
  auto writer = viewer::video_writer_new(std::filesystem::path(*path), *width, *height, fps, quality);
  if (!writer) return raise_record_error(writer.error());
  auto slot = std::make_shared<VideoWriterSlot>();
  slot->writer.emplace(std::move(*writer));

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // the writer is dropped with its slot
  reinterpret_cast<PyVideoWriterObject*>(self)->slot = new std::shared_ptr<VideoWriterSlot>(slot);
  remember_open_video_writer(slot);
  return self;
}

PyObject* py_video_writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kVideoWriterSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return video_writer_new_body(type, bound); });
}

// An unfinished writer is dropped: its queue closes and the encoder thread
// ends on its own, detached. One inherited from the parent is leaked with
// its slot, untouched (video_writer_slot.h).
void video_writer_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PyVideoWriterObject*>(self);
  if (object->slot != nullptr && !(*object->slot)->inherited()) {
    std::optional<viewer::VideoWriter> writer;
    {
      VideoWriterSlot& slot = **object->slot;
      std::lock_guard lock(slot.mutex);
      writer = std::exchange(slot.writer, std::nullopt);
    }
    writer.reset();
    delete object->slot;
  }
  free_heap_instance(self);
}

// ---- write_frame

constexpr std::array<std::string_view, 4> kWriteFrameParams{"buf", "width", "height", "channels"};
constexpr Signature kWriteFrameSignature{"PyVideoWriter.write_frame", kWriteFrameParams, 4, {}};

PyObject* write_frame_body(PyObject* self, const BoundArgs& args) {
  if (video_writer_slot_of(self).inherited()) return raise_opened_before_fork();
  FrameBufferView view;
  if (!convert_param(args[0], "buf", [&view](PyObject* buf) { return view.acquire(buf); })) return nullptr;
  auto width = convert_param(args[1], "width", convert_uint32);
  if (!width) return nullptr;
  auto height = convert_param(args[2], "height", convert_uint32);
  if (!height) return nullptr;
  auto channels = convert_param(args[3], "channels", convert_uint32);
  if (!channels) return nullptr;
  if (!view.check_shape(*width, *height, *channels)) return nullptr;
  auto bytes = view.copy_c_order();
  if (!bytes) return nullptr;

  VideoWriterSlot& slot = video_writer_slot_of(self);
  std::expected<void, viewer::RecordError> written;
  {
    GilRelease released;
    std::lock_guard lock(slot.mutex);
    if (slot.writer) {
      written = viewer::video_writer_write_frame(*slot.writer, std::move(*bytes), *width, *height, *channels);
    } else {
      written = std::unexpected(viewer::RecordError::already_finished());
    }
  }
  view.release();
  if (!written) return raise_record_error(written.error());
  Py_RETURN_NONE;
}

PyObject* py_video_writer_write_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kWriteFrameSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) { return write_frame_body(self, bound); });
}

// ---- finish

using FinishResult = std::expected<viewer::RecordingSummary, viewer::RecordError>;

// The writer's finish as an operation of the client calls' interruptible
// wait: each wait a slice of the encoder thread's drain.
class FinishingWriter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FinishingWriter(viewer::VideoWriter& writer) : writer_(writer) {}

  bool wait_until(Clock::time_point until) {
    result_ = viewer::video_writer_finish_by(writer_, until);
    return result_.has_value();
  }
  ServiceResult<FinishResult> take() { return std::move(*result_); }
  // Never asked for: the wait has no deadline.
  void abandon() {}

 private:
  viewer::VideoWriter& writer_;
  std::optional<FinishResult> result_;
};

// Without the interpreter lock. A KeyboardInterrupt (or any exception a
// signal handler raises) ends the wait within one tick; the writer then goes
// back into its slot still finishing: its encoder thread completes the file
// on its own, a later finish() waits for the rest and returns the result,
// write_frame is refused as after a finish, and the exit hook completes it.
WaitOutcome<FinishResult> finish_interruptibly(VideoWriterSlot& slot) {
  std::optional<viewer::VideoWriter> writer;
  {
    // Taken out first: no other call reaches it while it finishes.
    std::lock_guard lock(slot.mutex);
    writer = std::exchange(slot.writer, std::nullopt);
  }
  if (!writer) {
    return WaitCompleted<FinishResult>{FinishResult(std::unexpected(viewer::RecordError::already_finished()))};
  }
  FinishingWriter finishing(*writer);
  auto outcome = blocking_detail::wait_ticking<FinishResult>(finishing, ClientTimeout{}, [](FinishingWriter&) {});
  if (std::holds_alternative<WaitInterrupted>(outcome)) {
    std::lock_guard lock(slot.mutex);
    if (!slot.writer) slot.writer = std::move(writer);
  }
  return outcome;
}

PyObject* py_video_writer_finish(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    VideoWriterSlot& slot = video_writer_slot_of(self);
    if (slot.inherited()) return raise_opened_before_fork();
    std::optional<WaitOutcome<FinishResult>> outcome;
    {
      GilRelease released;
      outcome.emplace(finish_interruptibly(slot));
    }
    if (auto* interrupted = std::get_if<WaitInterrupted>(&*outcome)) {
      (void)interrupted->exception.restore();
      return nullptr;
    }
    // The wait has no deadline, so it completed.
    FinishResult& finished = *std::get<WaitCompleted<FinishResult>>(*outcome).result;
    if (!finished) return raise_record_error(finished.error());
    return Py_BuildValue("(kkk)", static_cast<unsigned long>(finished->frame_count),
                         static_cast<unsigned long>(finished->width), static_cast<unsigned long>(finished->height));
  });
}

// ---- type spec

PyMethodDef kVideoWriterMethods[] = {
    {"write_frame", as_py_cfunction<py_video_writer_write_frame>(), METH_FASTCALL | METH_KEYWORDS,
     "write_frame($self, buf, width, height, channels)\n--\n\n"
     "Queue one contiguous HWC uint8 frame (`channels` = 1/3/4) for encoding.\n\n"
     "`buf` is any C-contiguous uint8 buffer (bytes, a flat memoryview, a\n"
     "numpy array) -- read through the buffer protocol, so the only Python-side\n"
     "copy is the one that hands the frame to the encoder thread. An encode\n"
     "failure surfaces on a later call (or at `finish`), never silently."},
    {"finish", py_video_writer_finish, METH_NOARGS,
     "finish($self)\n--\n\n"
     "Drain the encoder and finalize the file; returns `(frame_count, width, height)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kVideoWriterSlots[] = {
    {Py_tp_doc, const_cast<char*>("PyVideoWriter(path, width, height, fps=30, quality=60)\n--\n\n"
                                  "Native AV1 recorder: encodes HWC uint8 frames to an `.mp4` on a dedicated\n"
                                  "encoder thread (no ffmpeg), built by the Python recorder and fed one\n"
                                  "camera's frames per step. `write_frame` only copies the frame and queues\n"
                                  "it, so the eval loop overlaps env stepping with encoding.")},
    {Py_tp_new, reinterpret_cast<void*>(py_video_writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(video_writer_dealloc)},
    {Py_tp_methods, kVideoWriterMethods},
    {0, nullptr},
};

PyType_Spec kVideoWriterSpec{
    "tavrel._tavrel.PyVideoWriter", sizeof(PyVideoWriterObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kVideoWriterSlots,
};

}  // namespace

PyResult<PyTypeObject*> py_video_writer_type() {
  return type_from_spec_once(g_video_writer_type, kVideoWriterSpec, "PyVideoWriter");
}

}  // namespace tavrel::python
