// The viewer and recorder bindings against their baselines, in one run
// (embedded interpreter, the module built in):
//   1. PyVideoWriter.write_frame of a 640x480x3 NumPy frame as the caller
//      pays it (the first three writes of a fresh writer, while its queue has
//      room) against bytes(frame) of the same array: the binding's one copy;
//   2. PyViewer.feed_frame of a 240x180x3 bytes frame against the native
//      viewer_feed_frame of the same frame on a viewer opened the same way:
//      drawn (the page backend on, a rate no frame is throttled at, JPEG at
//      quality 75) and dropped by the throttle (1 frame per second).
// Each side is its best of several repeats (the feed pairs interleaved); the
// ratio is binding over baseline. The writes' median is printed as well.
//
//   TAVREL_LOG=warn taskset -c 2-7 build/release/bench/bench_py_viewer [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "embedded_python.h"
#include "python/core/python_api.h"
#include "viewer/viewer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPythonSide = R"(
import os, tempfile, time
import numpy as np

def best_per_call(run, number, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run(number)
        best = min(best, (time.perf_counter() - start) / number)
    return best

RECORD_FRAME = (np.arange(480 * 640 * 3, dtype=np.uint32) % 251).astype(np.uint8).reshape(480, 640, 3)

def write_frame_samples(rounds):
    """Seconds of each of the first three writes of `rounds` fresh writers."""
    samples = []
    with tempfile.TemporaryDirectory() as folder:
        for i in range(rounds):
            writer = t.PyVideoWriter(os.path.join(folder, f"{i}.mp4"), 640, 480)
            for _ in range(3):
                start = time.perf_counter()
                writer.write_frame(RECORD_FRAME, 640, 480, 3)
                samples.append(time.perf_counter() - start)
            writer.finish()
    return samples

def bytes_copy_seconds(number, repeat):
    def run(n):
        for _ in range(n):
            bytes(RECORD_FRAME)
    return best_per_call(run, number, repeat)

VIEW_FRAME = bytes((np.arange(180 * 240 * 3, dtype=np.uint32) * 7 % 256).astype(np.uint8))

def feed_frame_seconds(viewer, number, repeat):
    def run(n):
        for _ in range(n):
            viewer.feed_frame(VIEW_FRAME, 240, 180, 3)
    return best_per_call(run, number, repeat)

# A rate whose draw interval (1 us) every frame outlasts.
drawn_viewer = t.PyViewer(terminal=False, http_port=0, fps=1_000_000)
throttled_viewer = t.PyViewer(terminal=False, fps=1)
throttled_viewer.feed_frame(VIEW_FRAME, 240, 180, 3)
)";

PyObject* g_globals = nullptr;

bool start_python() {
  g_globals = tavrel::bench::start_embedded_python(kPythonSide);
  return g_globals != nullptr;
}

// Evaluates a Python expression giving a float.
double python_seconds(const std::string& expression) {
  PyObject* value = PyRun_String(expression.c_str(), Py_eval_input, g_globals, g_globals);
  if (value == nullptr) {
    PyErr_Print();
    std::exit(1);
  }
  const double seconds = PyFloat_AsDouble(value);
  Py_DECREF(value);
  return seconds;
}

std::vector<double> python_samples(const std::string& expression) {
  PyObject* list = PyRun_String(expression.c_str(), Py_eval_input, g_globals, g_globals);
  if (list == nullptr) {
    PyErr_Print();
    std::exit(1);
  }
  std::vector<double> samples;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) samples.push_back(PyFloat_AsDouble(PyList_GetItem(list, i)));
  Py_DECREF(list);
  return samples;
}

std::vector<std::uint8_t> view_frame() {
  std::vector<std::uint8_t> bytes(240 * 180 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 256);
  return bytes;
}

double native_feed_seconds(tavrel::viewer::Viewer& viewer, const std::vector<std::uint8_t>& frame, int number) {
  const auto start = Clock::now();
  for (int i = 0; i < number; ++i) tavrel::viewer::viewer_feed_frame(viewer, frame, 240, 180, 3);
  return std::chrono::duration<double>(Clock::now() - start).count() / number;
}

void print_pair(const char* binding_name, double binding, const char* baseline_name, double baseline) {
  std::printf("%-52s %10.2f us\n", binding_name, binding * 1e6);
  std::printf("%-52s %10.2f us\n", baseline_name, baseline * 1e6);
  std::printf("%-52s %10.2f\n\n", "ratio binding / baseline", binding / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (!start_python()) {
    PyErr_Print();
    return 1;
  }

  std::vector<double> writes = python_samples("write_frame_samples(" + std::to_string(rounds) + ")");
  std::sort(writes.begin(), writes.end());
  const double copy = python_seconds("bytes_copy_seconds(200, 9)");
  std::printf("write_frame, 640x480x3 NumPy frame: %zu writes, median %.2f us, best %.2f us\n", writes.size(),
              writes[writes.size() / 2] * 1e6, writes.front() * 1e6);
  print_pair("PyVideoWriter.write_frame (best, queue has room)", writes.front(),
             "bytes(frame) of the same array (best)", copy);

  const std::vector<std::uint8_t> frame = view_frame();
  auto drawn = tavrel::viewer::viewer_open({tavrel::viewer::ViewerBackend::http(0)}, 1'000'000, false, 75);
  auto throttled = tavrel::viewer::viewer_open({}, 1, false, 75);
  if (!drawn || !throttled) {
    std::fprintf(stderr, "viewer_open failed\n");
    return 1;
  }
  tavrel::viewer::viewer_feed_frame(**throttled, frame, 240, 180, 3);

  double binding_drawn = 1e9, native_drawn = 1e9, binding_dropped = 1e9, native_dropped = 1e9;
  for (int repeat = 0; repeat < 7; ++repeat) {
    binding_drawn = std::min(binding_drawn, python_seconds("feed_frame_seconds(drawn_viewer, 300, 1)"));
    native_drawn = std::min(native_drawn, native_feed_seconds(**drawn, frame, 300));
    binding_dropped = std::min(binding_dropped, python_seconds("feed_frame_seconds(throttled_viewer, 100000, 1)"));
    native_dropped = std::min(native_dropped, native_feed_seconds(**throttled, frame, 100000));
  }
  print_pair("PyViewer.feed_frame 240x180x3 bytes, drawn", binding_drawn, "viewer_feed_frame, drawn", native_drawn);
  print_pair("PyViewer.feed_frame 240x180x3 bytes, throttled", binding_dropped, "viewer_feed_frame, throttled",
             native_dropped);

  tavrel::viewer::viewer_close(std::move(*drawn));
  tavrel::viewer::viewer_close(std::move(*throttled));
  PyObject* closed = PyRun_String("drawn_viewer.close(); throttled_viewer.close()", Py_file_input, g_globals,
                                  g_globals);
  if (closed == nullptr) {
    PyErr_Print();
    return 1;
  }
  Py_DECREF(closed);
  return 0;
}
