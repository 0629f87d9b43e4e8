// Hooks of the environment client tests and benchmarks:
//   frame_png_to_tensor(data)   the client's frame conversion on raw bytes;
//   serve_fake_env(observation_space, action_space, observation, *,
//                  lanes=1, frames=None) -> (address, stop)
// serve_fake_env serves a native scripted backend (env::testing::
// FakeVectorEnv) through the environment server's front door on
// 127.0.0.1:0, on a runtime of its own: every step answers `observation`
// on each lane with reward 0 and no flags, and render answers frames[i]
// (bytes) for lane i, or no frame without `frames`. stop() stops the server
// and its runtime (also done when the last reference to stop goes).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "base/shared_bytes.h"
#include "env/server/env_server.h"
#include "env/testing/fake_vector_env.h"
#include "python/client/frame_png_to_tensor.h"
#include "python/core/arg_convert.h"
#include "python/core/gil.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"
#include "python/spaces/space_spec_object.h"
#include "python/testing/hooks_module.h"
#include "python/values/value_encode.h"

namespace tavrel::python::testing {
namespace {

// The fake with one frame per lane.
class LaneFramesEnv : public env::testing::FakeVectorEnv {
 public:
  // The base class takes everything except the frames, which stay here for render to index by
  // lane.
  LaneFramesEnv(std::uint64_t lanes, spaces::SpaceSpec observation_space, spaces::SpaceSpec action_space,
                spaces::ValueTree observation, std::vector<base::SharedBytes> frames)
      : FakeVectorEnv(lanes, std::move(observation_space), std::move(action_space), std::move(observation)),
        frames_(std::move(frames)) {}

  asio::awaitable<env::BackendResult<env::RenderFrame>> render(std::optional<std::uint32_t> env_index,
                                                               std::int64_t) override {
    // A render without an env index is answered as lane 0.
    const std::size_t lane = env_index.value_or(0);
    // Lanes past the end of the list get an empty frame instead of an error. With 2 frames and 3
    // lanes, lanes 0 and 1 return theirs and lane 2 returns none; an empty list gives none for
    // every lane.
    if (lane >= frames_.size()) co_return env::RenderFrame{};
    co_return env::RenderFrame{frames_[lane]};
  }

 private:
  std::vector<base::SharedBytes> frames_;
};

// PyCapsule_New keeps this pointer without copying the string, and PyCapsule_GetPointer checks the
// name on each lookup, so creation and both lookups must use the same constant.
constexpr const char* kFakeEnvCapsuleName = "tavrel._testing.fake_env";

// Owned by the capsule once serving succeeds. The server runs on the runtime's executor, so
// runtime is declared first: members are destroyed in reverse order, and the server goes before
// what it runs on.
struct ServedFakeEnv {
  std::unique_ptr<base::Runtime> runtime;
  std::optional<env::EnvServer> server;

  void stop() {
    // A null runtime marks an already stopped instance, which makes a second stop() call, or the
    // capsule destructor after an explicit stop(), a no-op.
    if (!runtime) return;
    // Stopping can block while worker threads finish, so other Python threads are allowed to run
    // meanwhile. Nothing below this line may touch Python objects.
    GilRelease released;
    // The server is stopped while its runtime still has threads to finish the work, and only then
    // is the runtime shut down. The resets follow the same order, server first.
    server->stop(std::chrono::milliseconds(200));
    runtime->shutdown();
    server.reset();
    runtime.reset();
  }
};

// Runs when the last reference to the capsule goes, normally with the stop function that holds it
// as self. The struct is deleted here only; stop_fake_env leaves it allocated so that later calls
// still find it.
void fake_env_capsule_destructor(PyObject* capsule) {
  auto* served = static_cast<ServedFakeEnv*>(PyCapsule_GetPointer(capsule, kFakeEnvCapsuleName));
  if (served == nullptr) return;
  served->stop();
  delete served;
}

PyObject* stop_fake_env(PyObject* capsule, PyObject*) {
  auto* served = static_cast<ServedFakeEnv*>(PyCapsule_GetPointer(capsule, kFakeEnvCapsuleName));
  if (served == nullptr) return nullptr;
  served->stop();
  Py_RETURN_NONE;
}

// PyCFunction_New stores a pointer to this definition, not a copy, so it needs static storage that
// outlives every stop function made from it.
PyMethodDef kStopFakeEnvDefinition{"stop", stop_fake_env, METH_NOARGS, "stop()\n--\n\n"};

PyResult<spaces::SpaceSpec> fake_env_spec(PyObject* object, std::string_view name) {
  auto spec = extract_space_spec(object);
  if (!spec) {
    raise(PyExc_TypeError, std::string(name) + " must be a SpaceSpec");
    add_parameter_note(name);
    return py_error();
  }
  return std::move(*spec);
}

PyResult<std::vector<base::SharedBytes>> fake_env_frames(PyObject* object) {
  // sequence_items yields an owned reference, and holding it in a PyRef releases it on the early
  // error return inside the loop as well. The items read below are borrowed from it.
  auto items = sequence_items(object);
  if (!items) return py_error();
  PyRef owned = PyRef::steal(*items);
  std::vector<base::SharedBytes> frames;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(owned.get(), i);
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Sets a TypeError itself when the item is not bytes. Because a size pointer is passed,
    // embedded zero bytes, which PNG data contains, are accepted.
    if (PyBytes_AsStringAndSize(item, &data, &size) != 0) return py_error();
    // The frames outlive this call and are served from runtime threads, so they must not refer to
    // the Python object's buffer.
    frames.push_back(base::SharedBytes::copy_of(std::string_view(data, static_cast<std::size_t>(size))));
  }
  return frames;
}

constexpr std::array<std::string_view, 3> kServeFakeEnvPositional{"observation_space", "action_space", "observation"};
// Keyword slots follow the three positional ones, so the body reads lanes at index 3 and frames at
// index 4.
constexpr std::array<KeywordParam, 2> kServeFakeEnvKeywords{{{"lanes", false}, {"frames", false}}};
constexpr Signature kServeFakeEnvSignature{"serve_fake_env", kServeFakeEnvPositional, 3, kServeFakeEnvKeywords};

PyObject* serve_fake_env_body(const BoundArgs& args) {
  auto observation_space = fake_env_spec(args[0], "observation_space");
  if (!observation_space) return nullptr;
  auto action_space = fake_env_spec(args[1], "action_space");
  if (!action_space) return nullptr;
  // The observation is converted against the observation space, so that space has to be extracted
  // first.
  auto observation = py_to_value(args[2], *observation_space, true);
  if (!observation) return nullptr;
  std::int64_t lanes = 1;
  // An omitted lanes leaves a null slot and keeps the default of 1. An explicit None is not
  // treated as omitted and goes to the integer conversion, while frames uses unless_none and
  // accepts None as absent.
  if (PyObject* given = args[3]) {
    auto count = convert_param(given, "lanes", convert_int64);
    if (!count) return nullptr;
    lanes = *count;
  }
  if (lanes < 1) {
    raise(PyExc_ValueError, "lanes must be at least 1");
    return nullptr;
  }
  std::vector<base::SharedBytes> frames;
  if (PyObject* given = args.unless_none(4)) {
    auto read = convert_param(given, "frames", fake_env_frames);
    if (!read) return nullptr;
    frames = std::move(*read);
  }

  auto runtime = base::Runtime::create({.name_prefix = "hook-fake-env", .worker_threads = 2, .blocking_threads = 1});
  if (!runtime) {
    raise(PyExc_RuntimeError, runtime.error().message());
    return nullptr;
  }
  wire::EnvContract contract;
  contract.id = "hook-fake-env";
  // Both spaces are copied into the contract here because the originals are moved into the backend
  // below; swapping the two steps would leave the contract with moved-from specs.
  contract.observation_space = *observation_space;
  contract.action_space = *action_space;
  contract.num_envs = static_cast<std::uint32_t>(lanes);
  env::EnvServerSpec spec;
  spec.backend = std::make_unique<LaneFramesEnv>(static_cast<std::uint64_t>(lanes), std::move(*observation_space),
                                                 std::move(*action_space), std::move(*observation), std::move(frames));
  spec.contract = std::move(contract);
  // Port 0 lets the system choose a free port, so several fakes can run at once; the real one is
  // read back from the server after binding.
  spec.address = "127.0.0.1:0";
  // One lane is served as Single, while 2 or more are served as Vectorized.
  spec.variant = lanes == 1 ? env::EnvVariant::Single : env::EnvVariant::Vectorized;
  auto served = std::make_unique<ServedFakeEnv>();
  {
    // Binding runs without the GIL, and the inner block ends before any Python exception is
    // raised, since raising needs the GIL back.
    GilRelease released;
    auto server = env::EnvServer::bind((*runtime)->executor(), std::move(spec));
    if (server) served->server.emplace(std::move(*server));
  }
  served->runtime = std::move(*runtime);
  if (!served->server) {
    served->stop();
    raise(PyExc_RuntimeError, "the fake environment's server did not bind");
    return nullptr;
  }
  const std::string address = "127.0.0.1:" + std::to_string(served->server->port());
  PyRef capsule = PyRef::steal(PyCapsule_New(served.get(), kFakeEnvCapsuleName, fake_env_capsule_destructor));
  if (!capsule) {
    served->stop();
    return nullptr;
  }
  // From here the capsule's destructor owns the struct, so the early returns below need no
  // cleanup: dropping the PyRefs stops the server and frees it.
  served.release();
  // The capsule becomes the function's self, and the function takes its own reference. The server
  // therefore lives as long as stop does, even though the caller never sees the capsule.
  PyRef stop = PyRef::steal(PyCFunction_New(&kStopFakeEnvDefinition, capsule.get()));
  if (!stop) return nullptr;
  auto text = str_from_utf8(address);
  if (!text) return nullptr;
  // PyTuple_Pack adds its own references, so the local PyRefs can drop theirs on return.
  return PyTuple_Pack(2, text->get(), stop.get());
}

PyObject* hook_serve_fake_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kServeFakeEnvSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          serve_fake_env_body);
}

PyObject* hook_frame_png_to_tensor(PyObject*, PyObject* data) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data, &bytes, &size) != 0) return nullptr;
  // The span views the bytes object's buffer without copying; the caller's reference to data keeps
  // it valid until the conversion returns.
  auto tensor = frame_png_to_tensor(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes), static_cast<std::size_t>(size)));
  return tensor ? tensor->release() : nullptr;
}

PyMethodDef kClientHooks[] = {
    {"frame_png_to_tensor", hook_frame_png_to_tensor, METH_O, "frame_png_to_tensor(data)\n--\n\n"},
    {"serve_fake_env", as_py_cfunction<hook_serve_fake_env>(), METH_FASTCALL | METH_KEYWORDS,
     "serve_fake_env(observation_space, action_space, observation, *, lanes=1, frames=None)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> client_hook_definitions() { return kClientHooks; }

}  // namespace tavrel::python::testing
