// Host of bench/python_model_client_bench.py: an embedded interpreter with
// the module's body in a fresh `_tavrel`, plus one builtin module of its own,
// `_bench_echo`, so the script reads its PyModelClient figures against the
// bare grpc++ echo in the same process:
//
//   _bench_echo.predict_request_bytes(counter)  the encoded size of the Join
//       request PyModelClient.predict sends for a float32[8] observation
//       (ids of the lengths the client mints, request number `counter`);
//   _bench_echo.run_bare_echo(message_bytes, iterations)
//       -> (round trips per second, p50 µs, p99 µs) of echo_baseline.h.
//
// The echo stays here, in the benchmark, and out of the extension module.
//
//   taskset -c 2-7 build/release/bench/bench_python_model_client [predicts]
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "echo_baseline.h"
#include "embedded_python.h"
#include "model_bench_support.h"
#include "python/core/python_api.h"
#include "wire/leaf_codec.h"
#include "wire/model_pb.h"
#include "wire/proto_message.h"

#ifndef TAVREL_BENCH_DIR
#error "TAVREL_BENCH_DIR names the folder of the benchmark's script"
#endif

namespace {

using namespace tavrel;
namespace pb = wire::model_pb;

// A UUID's text length (v4 and v7 alike).
const std::string kUuidLength(36, 'f');

std::size_t predict_request_bytes(unsigned long long counter) {
  const std::string env_id = kUuidLength;
  const std::string request_id = env_id + ":predict:" + std::to_string(counter);
  pb::PredictRequest predict;
  predict.context = pb::AdapterContext{"remote-model-" + kUuidLength, env_id, request_id};
  std::vector<spaces::ValueTree> lane{spaces::ValueTree::tensor(bench::constant_tensor())};
  predict.observation = wire::encode_space_value(lane, bench::box8()).value();
  pb::EpisodeInfo episode;
  episode.episode_id = kUuidLength;
  episode.seed = 7;
  predict.episode_info.push_back(std::move(episode));
  pb::JoinRequest request;
  request.kind = std::move(predict);
  request.request_id = request_id;
  return wire::proto::encode_to_vector(request).size();
}

PyObject* echo_request_bytes(PyObject*, PyObject* counter) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(counter);
  if (PyErr_Occurred() != nullptr) return nullptr;
  return PyLong_FromSize_t(predict_request_bytes(n));
}

PyObject* echo_run(PyObject*, PyObject* args) {
  unsigned long long bytes = 0;
  int iterations = 0;
  if (!PyArg_ParseTuple(args, "Ki", &bytes, &iterations)) return nullptr;
  PyThreadState* saved = PyEval_SaveThread();
  const bench::EchoFigures figures = bench::run_bare_echo(bytes, iterations);
  PyEval_RestoreThread(saved);
  if (figures.round_trips == 0) {
    PyErr_SetString(PyExc_RuntimeError, "bare echo failed");
    return nullptr;
  }
  return Py_BuildValue("(ddd)", figures.per_second, figures.p50_us, figures.p99_us);
}

PyMethodDef kEchoMethods[] = {
    {"predict_request_bytes", echo_request_bytes, METH_O, nullptr},
    {"run_bare_echo", echo_run, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kEchoModule = {PyModuleDef_HEAD_INIT, "_bench_echo", nullptr, -1, kEchoMethods,
                           nullptr, nullptr, nullptr, nullptr};

PyObject* echo_init() { return PyModule_Create(&kEchoModule); }

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file(TAVREL_BENCH_DIR "/python_model_client_bench.py");
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "cannot read %s/python_model_client_bench.py\n", TAVREL_BENCH_DIR);
    return 1;
  }
  PyImport_AppendInittab("_bench_echo", echo_init);
  const std::string predicts = argc > 1 ? argv[1] : "3000";
  const std::string script = text.str() + "\nembedded_main(t, " + predicts + ")\n";
  if (tavrel::bench::start_embedded_python(script.c_str()) == nullptr) {
    PyErr_Print();
    return 1;
  }
  return 0;
}
