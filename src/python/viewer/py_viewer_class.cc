// The PyViewer class's constructor, methods and type spec.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "python/core/arg_convert.h"
#include "python/core/class_slot.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"
#include "python/core/unsigned_convert.h"
#include "python/server/exit_hook.h"
#include "python/viewer/frame_buffer_view.h"
#include "python/viewer/open_at_exit.h"
#include "python/viewer/py_viewer_object.h"
#include "python/viewer/viewer_slot.h"

namespace tavrel::python {
namespace {

// Exposes the debug viewer to Python as an extension type: construction converts the arguments,
// opens the backends and puts the viewer in a shared slot that the Python object and the exit
// registry both refer to. Methods convert their arguments first, then reach the viewer through
// that slot under its mutex, so an argument error is raised even on a closed viewer. Closing
// empties the slot, after which feeds return None, polls return False and warnings gives an empty
// list. In a forked child the slot counts as inherited: feeds and polls raise, while close and
// deallocation leave the viewer alone.
struct PyViewerObject {
  PyObject_HEAD
  std::shared_ptr<ViewerSlot>* slot;  // null only while the object is being built
};

// Two dereferences: the object's raw pointer to the shared_ptr, then the shared_ptr itself. The
// object must be fully built, as neither step checks for null.
ViewerSlot& viewer_slot_of(PyObject* self) { return **reinterpret_cast<PyViewerObject*>(self)->slot; }

// Null until py_viewer_type first creates the type through type_from_spec_once.
PyObject* g_viewer_type = nullptr;

PyObject* raise_opened_before_fork() {
  // Sets the Python exception; the null returned next is how the interpreter learns that one is
  // pending.
  raise(PyExc_RuntimeError, viewer::kViewerOpenedBeforeForkText);
  return nullptr;
}

// Runs `call` on the open viewer under the lock, or gives `closed` after
// close(); refused in a child forked after the opening.
template <class Call, class Closed>
PyObject* with_open_viewer(PyObject* self, Call&& call, Closed&& closed) {
  ViewerSlot& slot = viewer_slot_of(self);
  // Tested before the mutex is touched: a fork copies the mutex in whatever state it was in, and a
  // lock held by another thread of the parent would never be released in the child.
  if (slot.inherited()) return raise_opened_before_fork();
  // The interpreter lock alone does not guard the slot, because close_open_viewers empties it
  // under this mutex without holding the interpreter lock.
  std::unique_lock lock(slot.mutex);
  if (!slot.viewer) {
    // The closed answer needs nothing from the slot, so the mutex is given up before it is made.
    lock.unlock();
    return closed();
  }
  // The lock is handed to the callback so that it can unlock early, before it creates Python
  // objects; otherwise it is released when this function returns.
  return call(*slot.viewer, lock);
}

// Feeding a closed viewer, or asking it for the selected source, is a quiet no-op rather than an
// error.
PyObject* none_after_close() { Py_RETURN_NONE; }
// After close every flag reads false: no frame is wanted, no quit is asked for and no skip is
// pending.
PyObject* false_after_close() { Py_RETURN_FALSE; }

PyObject* viewer_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// ---- construction

constexpr std::array<std::string_view, 5> kViewerParams{"terminal", "http_port", "fps", "format", "quality"};
// No parameter is required, so each entry of the bound arguments may be null and the body supplies
// the default.
constexpr Signature kViewerSignature{"PyViewer.__new__", kViewerParams, 0, {}};

// This default and the quality below are also written out in the class's doc string in
// kViewerSlots; change both places together.
constexpr std::uint32_t kDefaultViewerFps = 30;
constexpr std::uint8_t kDefaultViewerQuality = 75;

// PNG only for exactly "png" in any ASCII case; every other text is JPEG.
bool names_png(std::string_view format) {
  // "PNG" and "Png" pass; "jpeg" and "png " with a trailing space fail on length alone and so
  // select JPEG without an error.
  return format.size() == 3 && base::equals_ignoring_ascii_case(format, "png");
}

// All arguments are converted before anything opens, so a bad one returns with its exception set
// and no terminal or port touched.
PyObject* viewer_new_body(PyTypeObject* type, const BoundArgs& args) {
  bool terminal = true;
  if (PyObject* given = args[0]) {
    auto flag = convert_param(given, "terminal", convert_bool);
    if (!flag) return nullptr;
    terminal = *flag;
  }
  std::optional<std::uint16_t> http_port;
  // An explicit None counts as absent here and for format, matching their documented default of
  // None. For terminal, fps and quality only a missing argument does; a None given there goes to
  // the converter.
  if (PyObject* given = args.unless_none(1)) {
    auto port = convert_param(given, "http_port", convert_uint16);
    if (!port) return nullptr;
    http_port = *port;
  }
  std::uint32_t fps = kDefaultViewerFps;
  if (PyObject* given = args[2]) {
    auto value = convert_param(given, "fps", convert_uint32);
    if (!value) return nullptr;
    fps = *value;
  }
  bool use_png = false;
  if (PyObject* given = args.unless_none(3)) {
    auto format = convert_param(given, "format", convert_str_view);
    if (!format) return nullptr;
    // Only the resulting flag is kept, so the text view is not needed beyond this statement.
    use_png = names_png(*format);
  }
  std::uint8_t quality = kDefaultViewerQuality;
  if (PyObject* given = args[4]) {
    auto value = convert_param(given, "quality", convert_uint8);
    if (!value) return nullptr;
    quality = *value;
  }

  // Before anything opens: a viewer must never outlive a hook that failed to register.
  if (!register_exit_hook()) return nullptr;
  // With terminal=False and no http_port the list stays empty, and viewer_open is still called
  // with it.
  std::vector<viewer::ViewerBackend> backends;
  if (terminal) backends.push_back(viewer::ViewerBackend::terminal());
  if (http_port) backends.push_back(viewer::ViewerBackend::http(*http_port));
  auto opened = viewer::viewer_open(backends, fps, use_png, quality);
  if (!opened) {
    raise(PyExc_RuntimeError, opened.error());
    return nullptr;
  }
  auto slot = std::make_shared<ViewerSlot>();
  slot->viewer = std::move(*opened);

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // the viewer closes with its slot
  // tp_alloc returns plain zeroed memory and runs no C++ constructors, so the object holds a raw
  // pointer to a heap-allocated shared_ptr, which viewer_dealloc deletes. Until this assignment
  // the pointer is null.
  reinterpret_cast<PyViewerObject*>(self)->slot = new std::shared_ptr<ViewerSlot>(slot);
  // Remembered last, once an object owns the slot. The registry keeps only a weak reference, so it
  // does not extend the viewer's life.
  remember_open_viewer(slot);
  return self;
}

PyObject* viewer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return constructor_entry(kViewerSignature, args, kwargs,
                           [type](const BoundArgs& bound) { return viewer_new_body(type, bound); });
}

// Takes the viewer out and releases it under the lock: the terminal is
// restored and the backends stopped before anyone sees the object closed.
// One inherited from the parent is left alone (viewer_slot.h).
void close_viewer_slot(ViewerSlot& slot) {
  if (slot.inherited()) return;
  std::lock_guard lock(slot.mutex);
  // An empty slot makes a repeated close do nothing. It also covers the case where
  // close_open_viewers has already taken the viewer out.
  if (slot.viewer) viewer::viewer_close(std::move(slot.viewer));
}

// An inherited viewer is leaked with its slot: the slot's last reference
// would close it.
void viewer_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PyViewerObject*>(self);
  // The null test covers an object whose construction stopped before its slot was set.
  if (object->slot != nullptr && !(*object->slot)->inherited()) {
    // Closed explicitly instead of by dropping the reference: close_open_viewers may hold a
    // temporary strong reference to the same slot, and then the delete below would not be the last
    // release.
    close_viewer_slot(**object->slot);
    delete object->slot;
  }
  // Runs in every case, an inherited slot included: the Python object's own memory belongs to this
  // process even when the viewer does not.
  free_heap_instance(self);
}

// ---- feeding

// The frame's bytes: anything with the buffer protocol read in place (the
// interpreter lock is held until the viewer is done with them, and the
// viewer never calls Python), a str refused, anything else read as a
// sequence of ints 0..255.
class FrameBytes {
 public:
  FrameBytes() = default;
  // Not copyable, because the held buffer view must be released exactly once and spans given out
  // by bytes() may point into owned_.
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;

  // Must succeed before bytes() is called, since it decides which source bytes() reads. A bytes
  // object or an array takes the first branch, a list of ints the second.
  PyResult<void> take(PyObject* buf) {
    if (PyObject_CheckBuffer(buf)) {
      buffer_ = true;
      return view_.acquire(buf);
    }
    auto items = sequence_items(buf);
    if (!items) return py_error();
    // For a list this is the list itself, and an item's __index__ may change
    // it: its length is read again for each item and the item held.
    PyRef owned = PyRef::steal(*items);
    // Only a first estimate: the list can grow or shrink during the loop, and push_back copes with
    // either.
    owned_.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(owned.get())));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
      // Takes a reference of its own, so the item survives even if its __index__ removes it from
      // the list.
      PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(owned.get(), i));
      auto value = convert_uint8(item.get());
      if (!value) return py_error();
      owned_.push_back(*value);
    }
    return {};
  }

  // The frame in C order, once its shape is known to fit; valid while this
  // object lives.
  PyResult<std::span<const std::uint8_t>> bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    // A plain sequence carries no dimensions to compare, so its bytes are passed on at the length
    // they have.
    if (!buffer_) return std::span<const std::uint8_t>(owned_);
    // An array of shape (4, 6, 3) passes for width 6, height 4, channels 3. With width 4 and
    // height 6 the count is the same 72 bytes, but the rows would be read scrambled, so it is
    // refused.
    if (auto shaped = view_.check_shape(width, height, channels); !shaped) return std::unexpected(shaped.error());
    // On the buffer path owned_ is still empty and serves as scratch space: a contiguous array is
    // read in place, while a strided one, such as every second column of an image, is copied into
    // it.
    return view_.c_order(owned_);
  }

 private:
  // Selects the source for bytes(): true for the buffer view, false for the converted items.
  bool buffer_ = false;
  FrameBufferView view_;
  // Holds either the converted sequence items or the C-order copy of a strided buffer; an object
  // uses it for one of the two only.
  std::vector<std::uint8_t> owned_;
};

constexpr std::array<std::string_view, 4> kFeedFrameParams{"buf", "width", "height", "channels"};
constexpr Signature kFeedFrameSignature{"PyViewer.feed_frame", kFeedFrameParams, 4, {}};

PyObject* feed_frame_body(PyObject* self, const BoundArgs& args) {
  // Declared first so that it outlives the call into the viewer, which reads the span. Its buffer
  // view is released only after with_open_viewer has returned and dropped the mutex.
  FrameBytes frame;
  if (!convert_param(args[0], "buf", [&frame](PyObject* buf) { return frame.take(buf); })) return nullptr;
  auto width = convert_param(args[1], "width", convert_uint32);
  if (!width) return nullptr;
  auto height = convert_param(args[2], "height", convert_uint32);
  if (!height) return nullptr;
  auto channels = convert_param(args[3], "channels", convert_uint32);
  if (!channels) return nullptr;
  // The last step that can fail, and it comes before the mutex is taken. Conversions may run
  // Python code such as __index__, and if that code called a method of this viewer while the mutex
  // was held, the thread would block on itself.
  auto bytes = frame.bytes(*width, *height, *channels);
  if (!bytes) return nullptr;
  return with_open_viewer(
      self,
      [&](viewer::Viewer& open, std::unique_lock<std::mutex>&) -> PyObject* {
        viewer::viewer_feed_frame(open, *bytes, *width, *height, *channels);
        Py_RETURN_NONE;
      },
      none_after_close);
}

PyObject* py_viewer_feed_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kFeedFrameSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) { return feed_frame_body(self, bound); });
}

constexpr std::array<std::string_view, 3> kFeedHudParams{"step", "reward", "outcome"};
// These follow the three positional parameters in the bound arguments: model_ms is args[3] and
// chunk_len, the eleventh, is args[13]. Reordering or inserting an entry means renumbering the
// indices in feed_hud_body.
constexpr std::array<KeywordParam, 11> kFeedHudKeywords{{
    {"model_ms", false},
    {"env_ms", false},
    {"sps", false},
    {"elapsed_s", false},
    {"episode", false},
    {"episodes", false},
    {"seed", false},
    {"width", false},
    {"height", false},
    {"chunk_pos", false},
    {"chunk_len", false},
}};
constexpr Signature kFeedHudSignature{"PyViewer.feed_hud", kFeedHudParams, 3, kFeedHudKeywords};

// Converts an optional argument into `field`; an absent one keeps the
// field's not-applicable value.
template <class T, class Converter>
bool convert_optional_into(PyObject* given, std::string_view name, Converter&& converter, T& field) {
  // Null means the keyword was not given. An explicit None is not null and goes to the converter.
  if (given == nullptr) return true;
  auto value = convert_param(given, name, converter);
  // False means that an exception is pending and the field was left as it was.
  if (!value) return false;
  field = static_cast<T>(*value);
  return true;
}

PyObject* feed_hud_body(PyObject* self, const BoundArgs& args) {
  viewer::HudRecord record;  // every field at its not-applicable value, seed -1
  auto step = convert_param(args[0], "step", convert_int64);
  if (!step) return nullptr;
  auto reward = convert_param(args[1], "reward", convert_float);
  if (!reward) return nullptr;
  auto outcome = convert_param(args[2], "outcome", convert_str);
  if (!outcome) return nullptr;
  record.step = *step;
  record.reward = *reward;
  record.outcome = std::move(*outcome);
  // The chain stops at the first failure, so no further conversion runs while an exception is
  // pending. The partly filled record is then discarded without reaching the viewer.
  if (!convert_optional_into(args[3], "model_ms", convert_float, record.model_ms) ||
      !convert_optional_into(args[4], "env_ms", convert_float, record.env_ms) ||
      !convert_optional_into(args[5], "sps", convert_float, record.sps) ||
      !convert_optional_into(args[6], "elapsed_s", convert_float, record.elapsed_s) ||
      !convert_optional_into(args[7], "episode", convert_int64, record.episode) ||
      !convert_optional_into(args[8], "episodes", convert_int64, record.episodes) ||
      !convert_optional_into(args[9], "seed", convert_int64, record.seed) ||
      !convert_optional_into(args[10], "width", convert_uint32, record.width) ||
      !convert_optional_into(args[11], "height", convert_uint32, record.height) ||
      !convert_optional_into(args[12], "chunk_pos", convert_int64, record.chunk_pos) ||
      !convert_optional_into(args[13], "chunk_len", convert_int64, record.chunk_len)) {
    return nullptr;
  }
  record.fps = 0;  // the viewer puts its own measured rate here
  return with_open_viewer(
      self,
      [&](viewer::Viewer& open, std::unique_lock<std::mutex>&) -> PyObject* {
        // Moving out of the captured record is fine because with_open_viewer runs the callback at
        // most once.
        viewer::viewer_set_hud(open, std::move(record));
        Py_RETURN_NONE;
      },
      none_after_close);
}

PyObject* py_viewer_feed_hud(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kFeedHudSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) { return feed_hud_body(self, bound); });
}

// ---- sources

PyResult<std::vector<std::string>> convert_labels(PyObject* sources) {
  auto items = sequence_items(sources);
  if (!items) return py_error();
  // Takes over the new reference, so that it is dropped on the early return as well as at the end.
  PyRef owned = PyRef::steal(*items);
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(owned.get());
  PyObject** item = PySequence_Fast_ITEMS(owned.get());
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    auto label = convert_str(item[i]);
    if (!label) return py_error();
    labels.push_back(std::move(*label));
  }
  return labels;
}

constexpr std::array<std::string_view, 2> kSetSourcesParams{"sources", "default"};
constexpr Signature kSetSourcesSignature{"PyViewer.set_sources", kSetSourcesParams, 2, {}};

PyObject* set_sources_body(PyObject* self, const BoundArgs& args) {
  auto labels = convert_param(args[0], "sources", convert_labels);
  if (!labels) return nullptr;
  auto default_index = convert_param(args[1], "default", [](PyObject* object) { return convert_unsigned(object, 64); });
  if (!default_index) return nullptr;
  return with_open_viewer(
      self,
      [&](viewer::Viewer& open, std::unique_lock<std::mutex>&) -> PyObject* {
        // Labels and starting index go over in one call under the mutex, so a new list is never
        // paired with the previous index.
        viewer::viewer_set_sources(open, std::move(*labels), static_cast<std::size_t>(*default_index));
        Py_RETURN_NONE;
      },
      none_after_close);
}

PyObject* py_viewer_set_sources(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kSetSourcesSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [&](const BoundArgs& bound) { return set_sources_body(self, bound); });
}

PyObject* py_viewer_selected_source(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    return with_open_viewer(
        self,
        [&](viewer::Viewer& open, std::unique_lock<std::mutex>& lock) -> PyObject* {
          std::optional<std::string> label = viewer::viewer_selected_source(open);
          // The label is already a copy of its own, so the mutex is released before Python
          // allocates the string; an allocation can run other Python code, which may need this
          // viewer.
          lock.unlock();
          if (!label) Py_RETURN_NONE;
          auto text = str_from_utf8(*label);
          // release() hands the reference to the caller. On failure the exception is already set
          // and null reports it.
          return text ? text->release() : nullptr;
        },
        none_after_close);
  });
}

// ---- polls

template <bool (*Read)(viewer::Viewer&)>
PyObject* viewer_flag(PyObject* self, PyObject*) {
  // The reader is a template argument, not a captured value, so each instantiation is a plain
  // function that fits straight into the method table.
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    return with_open_viewer(
        self, [&](viewer::Viewer& open, std::unique_lock<std::mutex>&) { return viewer_bool(Read(open)); },
        false_after_close);
  });
}

// These wrappers give each poll the exact signature that viewer_flag's template parameter demands.
bool read_wants_frame(viewer::Viewer& open) { return viewer::viewer_wants_frame(open); }
bool read_should_quit(viewer::Viewer& open) { return viewer::viewer_should_quit(open); }
// Read and cleared in one step by the viewer's shared state.
bool read_take_skip(viewer::Viewer& open) { return viewer::viewer_take_skip(open); }

PyObject* py_viewer_warnings(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    // Filled under the mutex and turned into Python objects after it is released. It does not go
    // through with_open_viewer because a closed viewer must give an empty list here, not None or
    // False.
    std::vector<std::string> warnings;
    {
      ViewerSlot& slot = viewer_slot_of(self);
      if (slot.inherited()) return raise_opened_before_fork();
      std::lock_guard lock(slot.mutex);
      if (slot.viewer) warnings = viewer::viewer_warnings(*slot.viewer);
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(warnings.size())));
    // Null here means that the list could not be allocated.
    if (!list) return nullptr;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      auto text = str_from_utf8(warnings[i]);
      // The list may still have unfilled entries at this point; they are null, which list
      // deallocation accepts.
      if (!text) return nullptr;
      // PyList_SET_ITEM takes over the reference, hence release(); keeping it in the PyRef would
      // drop it twice.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text->release());
    }
    return list.release();
  });
}

PyObject* viewer_close_method(PyObject* self, PyObject*) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    // Unlike the other methods this raises nothing in a forked child: close_viewer_slot returns at
    // once and the caller gets None.
    close_viewer_slot(viewer_slot_of(self));
    Py_RETURN_NONE;
  });
}

// ---- type spec

PyMethodDef kViewerMethods[] = {
    {"feed_frame", as_py_cfunction<py_viewer_feed_frame>(), METH_FASTCALL | METH_KEYWORDS,
     "feed_frame($self, buf, width, height, channels)\n--\n\n"
     "Feed one contiguous HWC uint8 frame for the selected source."},
    {"feed_hud", as_py_cfunction<py_viewer_feed_hud>(), METH_FASTCALL | METH_KEYWORDS,
     "feed_hud($self, step, reward, outcome, *, model_ms=0.0, env_ms=0.0, sps=0.0, elapsed_s=0.0, episode=0, "
     "episodes=0, seed=..., width=0, height=0, chunk_pos=0, chunk_len=0)\n--\n\n"
     "Update the HUD: step / cumulative reward / outcome (all computed by the caller)\n"
     "plus the optional debug metrics the Session measures \u2014 model & env step timing,\n"
     "eval throughput, episode elapsed, episode index/seed, action-chunk replay\n"
     "position, and the selected source's frame size. The viewer fills in its own draw\n"
     "fps; every metric defaults to a \"not applicable\" sentinel so old callers still work."},
    {"set_sources", as_py_cfunction<py_viewer_set_sources>(), METH_FASTCALL | METH_KEYWORDS,
     "set_sources($self, sources, default)\n--\n\n"
     "Declare the selectable camera labels and the initial selection index."},
    {"selected_source", py_viewer_selected_source, METH_NOARGS,
     "selected_source($self)\n--\n\n"
     "The currently-selected source label (key thread or browser), or `None`."},
    {"wants_frame", viewer_flag<read_wants_frame>, METH_NOARGS,
     "wants_frame($self)\n--\n\n"
     "Whether the throttle would draw now \u2014 gate an expensive frame fetch on this."},
    {"should_quit", viewer_flag<read_should_quit>, METH_NOARGS,
     "should_quit($self)\n--\n\n"
     "Whether the user asked to quit via the terminal (q / Esc / Ctrl-C). The eval\n"
     "polls this each step and stops, since raw mode swallows the real SIGINT."},
    {"take_skip", viewer_flag<read_take_skip>, METH_NOARGS,
     "take_skip($self)\n--\n\n"
     "Take (and clear) a pending \"end this episode early\" request (the `n` key or the\n"
     "`/skip` route). The eval polls this each step and truncates the episode -- a\n"
     "soft, non-failure advance, distinct from `should_quit` stopping the whole run."},
    {"warnings", py_viewer_warnings, METH_NOARGS,
     "warnings($self)\n--\n\n"
     "Setup warnings (a backend that failed to come up), surfaced once by Python."},
    {"close", viewer_close_method, METH_NOARGS,
     "close($self)\n--\n\n"
     "Tear down the viewer (restores the terminal / stops the HTTP server)."},
    {nullptr, nullptr, 0, nullptr},
};

// The doc string's first line, up to the "--" marker, is what Python parses as the constructor's
// text signature, so it must keep that form.
PyType_Slot kViewerSlots[] = {
    {Py_tp_doc, const_cast<char*>("PyViewer(terminal=True, http_port=None, fps=30, format=None, quality=75)\n--\n\n"
                                  "Native debug viewer, built by the Python `Session` when `view=` is set and fed\n"
                                  "one decoded HWC uint8 frame (the selected camera) per step.")},
    {Py_tp_new, reinterpret_cast<void*>(viewer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(viewer_dealloc)},
    {Py_tp_methods, kViewerMethods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag stops
// its attributes from being replaced. The instance size must be that of PyViewerObject, because
// construction and deallocation cast to it.
PyType_Spec kViewerSpec{
    "tavrel._tavrel.PyViewer", sizeof(PyViewerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kViewerSlots,
};

}  // namespace

// Later calls are meant to get the same type object, which is kept in g_viewer_type.
PyResult<PyTypeObject*> py_viewer_type() { return type_from_spec_once(g_viewer_type, kViewerSpec, "PyViewer"); }

}  // namespace tavrel::python
