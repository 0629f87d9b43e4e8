// The cost of serving a Python environment, in one run: the same native
// RemoteEnv step loop against a PyEnvServer / PyVectorEnvServer (embedded
// interpreter, the environment written in Python) and against the native
// FixedEnv of the remote environment benchmarks, for
//   - 1 lane, float32[8] observation and action;
//   - 16 lanes of 84x84x3 uint8 observations, a Discrete(4) action;
// the Python side once with NumPy values (native_values=False) and once
// with Tensor values (native_values=True). Prints steps per second, p50 and
// p99 latency and the ratio of each Python case to its native baseline.
//
//   taskset -c 2-7 build/release/bench/bench_py_env_server [--steps N] [--image-steps N]
//   TAVREL_PROFILE_PHASES=1 taskset -c 2-7 build/release/bench/bench_py_env_server
//
// Both environments hand out preallocated observations, so the figures show
// what the Python serving path adds to transport and codec: the blocking
// worker taking the interpreter lock, the value conversions and the call.
//
// First, the interpreter lock taken and released from a native thread, per
// acquisition: through GilAcquire (the thread keeps its thread state between
// acquisitions, as the blocking workers do) against PyGILState_Ensure and
// PyGILState_Release on a thread that has no state (one made and freed on
// every acquisition, what GilAcquire cost before).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "env/remote/remote_env.h"
#include "python/core/gil.h"
#include "embedded_python.h"
#include "python/core/python_api.h"
#include "remote_scenarios.h"

namespace {

using namespace tavrel::bench;
using Clock = std::chrono::steady_clock;

struct Figures {
  double steps_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

std::optional<Figures> step_loop(tb::Runtime& runtime, tw::Endpoint endpoint, const Scenario& scenario,
                                 std::size_t steps) {
  auto connected = runtime.block_on(te::RemoteEnv::connect(std::move(endpoint)));
  if (!connected || !*connected) return std::nullopt;
  te::RemoteEnv remote = std::move(**connected);
  auto reset = runtime.block_on(remote.reset(std::nullopt, {}, {}, 0));
  if (!reset || !*reset) return std::nullopt;
  const std::vector<ts::ValueTree> actions(scenario.lanes, scenario.action);
  std::vector<double> latencies;
  latencies.reserve(steps);
  for (std::size_t i = 0; i < steps / 10 + 10; ++i) {
    auto warm = runtime.block_on(remote.step(actions, 0));
    if (!warm || !*warm) return std::nullopt;
  }
  const auto began = Clock::now();
  for (std::size_t i = 0; i < steps; ++i) {
    const auto start = Clock::now();
    auto stepped = runtime.block_on(remote.step(actions, 0));
    if (!stepped || !*stepped) return std::nullopt;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  runtime.block_on(remote.close());
  std::sort(latencies.begin(), latencies.end());
  return Figures{static_cast<double>(steps) / seconds, latencies[latencies.size() / 2],
                 latencies[latencies.size() * 99 / 100]};
}

// The Python environments: preallocated observations, no per-step work.
constexpr const char* kEnvironments = R"(
import numpy as np

class SmallEnv:
    def __init__(self, native):
        self.observation_space = t.box_space_spec(-10.0, 10.0, [8], "float32")
        self.action_space = t.box_space_spec(-10.0, 10.0, [8], "float32")
        obs = (np.arange(8, dtype=np.float32) * np.float32(0.25))
        self.obs = t.Tensor(obs.tobytes(), [8], "float32") if native else obs
    def reset(self, seed=None, options=None):
        return self.obs, {}
    def step(self, action):
        return self.obs, 1.0, False, False, {}
    def close(self):
        pass

class ImageEnv:
    def __init__(self, native):
        self.num_envs = 16
        self.single_observation_space = t.box_space_spec(0, 255, [84, 84, 3], "uint8")
        self.single_action_space = t.discrete_space_spec(4)
        obs = (np.arange(16 * 84 * 84 * 3, dtype=np.uint32) * 31 % 256).astype(np.uint8).reshape(16, 84, 84, 3)
        self.obs = t.Tensor(obs.tobytes(), [16, 84, 84, 3], "uint8") if native else obs
        self.flags = np.zeros(16, bool)
        self.rewards = np.ones(16)
    def reset(self, seed=None, options=None):
        return self.obs, {}
    def step(self, action):
        return self.obs, self.rewards, self.flags, self.flags, {}
    def close(self):
        pass

def start(kind, native):
    env = SmallEnv(native) if kind == "small" else ImageEnv(native)
    cls = t.PyEnvServer if kind == "small" else t.PyVectorEnvServer
    server = cls(env, native_values=native)
    server.start()
    return server
)";

PyObject* g_globals = nullptr;

bool start_python() {
  g_globals = tavrel::bench::start_embedded_python(kEnvironments);
  return g_globals != nullptr;
}

// Starts a Python server; its address and the object, or nullopt.
std::optional<std::pair<std::string, PyObject*>> start_python_server(const char* kind, bool native) {
  PyObject* server = PyObject_CallFunction(PyDict_GetItemString(g_globals, "start"), "sO", kind,
                                           native ? Py_True : Py_False);
  if (server == nullptr) return std::nullopt;
  PyObject* address = PyObject_CallMethod(server, "address", nullptr);
  if (address == nullptr) return std::nullopt;
  std::string text = PyUnicode_AsUTF8(address);
  Py_DECREF(address);
  return std::make_pair(text.substr(std::strlen("tcp://")), server);
}

// Nanoseconds per acquisition on a fresh native thread; the caller holds no lock.
double acquisition_ns(bool kept_state, int count) {
  double ns = 0;
  std::thread([&] {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (kept_state) {
        tavrel::python::GilAcquire lock;
      } else {
        const PyGILState_STATE state = PyGILState_Ensure();
        PyGILState_Release(state);
      }
    }
    ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
  }).join();
  return ns;
}

void print_acquisitions(int count) {
  PyThreadState* state = PyEval_SaveThread();
  const double fresh = acquisition_ns(false, count);
  const double kept = acquisition_ns(true, count);
  PyEval_RestoreThread(state);
  std::printf("%-58s %10.0f ns\n", "lock from a native thread, a state per acquisition", fresh);
  std::printf("%-58s %10.0f ns   x%.1f\n", "lock from a native thread, GilAcquire (state kept)", kept, fresh / kept);
}

void print_row(const char* name, const Figures& figures, const Figures* baseline) {
  std::printf("%-34s %10.0f %9.1f %9.1f", name, figures.steps_per_second, figures.p50_us, figures.p99_us);
  if (baseline != nullptr) std::printf("   x%.2f", baseline->steps_per_second / figures.steps_per_second);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t steps = 3000;
  std::size_t image_steps = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--steps") == 0) steps = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--image-steps") == 0) image_steps = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (!start_python()) {
    PyErr_Print();
    return 1;
  }
  print_acquisitions(20000);
  auto runtime = bench_runtime();
  std::printf("%-34s %10s %9s %9s   %s\n", "case", "steps/s", "p50 us", "p99 us", "native/python");
  struct Case {
    const char* kind;
    Scenario scenario;
    std::size_t steps;
  };
  const Case cases[] = {{"small", small_float_scenario(), steps}, {"image", image_scenario(), image_steps}};
  for (const Case& one : cases) {
    std::optional<Figures> native;
    {
      PyThreadState* state = PyEval_SaveThread();
      auto served = serve(*runtime, one.scenario);
      if (served) {
        auto endpoint = endpoint_of(*served);
        runtime->spawn([](te::EnvServer server) -> asio::awaitable<void> {
          co_await std::move(server).serve();
        }(std::move(*served)));
        native = step_loop(*runtime, std::move(endpoint), one.scenario, one.steps);
      }
      PyEval_RestoreThread(state);
    }
    if (!native) {
      std::fprintf(stderr, "native %s case failed\n", one.kind);
      return 1;
    }
    print_row((std::string("native ") + one.scenario.id).c_str(), *native, nullptr);
    for (const bool values_native : {false, true}) {
      auto started = start_python_server(one.kind, values_native);
      if (!started) {
        PyErr_Print();
        return 1;
      }
      PyThreadState* state = PyEval_SaveThread();
      auto figures = step_loop(*runtime, tw::UrlEndpoint{started->first}, one.scenario, one.steps);
      PyEval_RestoreThread(state);
      PyObject* stopped = PyObject_CallMethod(started->second, "shutdown", nullptr);
      Py_XDECREF(stopped);
      Py_DECREF(started->second);
      if (!figures) {
        std::fprintf(stderr, "python %s case failed\n", one.kind);
        return 1;
      }
      const std::string name =
          std::string("python ") + one.scenario.id + (values_native ? " (native_values)" : " (numpy)");
      print_row(name.c_str(), *figures, &*native);
    }
  }
  // The native servers' serve loops end with the runtime.
  {
    PyThreadState* state = PyEval_SaveThread();
    runtime->shutdown();
    PyEval_RestoreThread(state);
  }
  return 0;
}
