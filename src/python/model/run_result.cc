/*
 * Converts a finished run's output into a Python dict holding an "episodes" list and a "telemetry"
 * list of dicts. Small makers produce new references, put moves each into a dict, and list_of
 * fills the lists. A null or py_error() means a Python exception is already set, so callers only
 * pass it on. All of it needs the interpreter lock.
 */
#include "python/model/run_result.h"

#include <cstdint>

#include "python/core/py_text.h"

namespace tavrel::python {
namespace {

constexpr std::string_view kRpcTotalMetric = "rpc.total";

// Moves `value` into `dict` under `key`; a null value is the error left by
// the call that made it.
PyResult<void> put(PyObject* dict, const char* key, PyObject* value) {
  // Takes ownership before anything can fail, so the value is freed even if the insert fails.
  // PyDict_SetItemString adds its own reference and does not steal this one.
  PyRef owned = PyRef::steal(value);
  if (!owned) return py_error();
  if (PyDict_SetItemString(dict, key, owned.get()) != 0) return py_error();
  return {};
}

PyObject* new_str(std::string_view text) {
  auto made = str_from_utf8(text);
  // Null with the exception left set is the form put expects.
  return made ? made->release() : nullptr;
}

PyObject* new_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

PyObject* seed_object(const std::optional<std::uint64_t>& seed) {
  // None keeps a missing seed distinct from seed 0.
  if (!seed) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*seed);
}

PyObject* success_object(runtime::EpisodeSuccess success) {
  switch (success) {
    case runtime::EpisodeSuccess::True:
      return new_bool(true);
    case runtime::EpisodeSuccess::False:
      return new_bool(false);
    case runtime::EpisodeSuccess::Unknown:
      // Unknown becomes None, so Python callers see three states and must not read None as
      // failure.
      break;
  }
  Py_RETURN_NONE;
}

// predict_ms and step_ms are means over the whole run, so they repeat unchanged in every episode's
// dict.
PyResult<PyRef> episode_dict(const runtime::CompletedEpisode& episode, double predict_ms, double step_ms) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  PyObject* d = dict.get();
  // The chain stops at the first failure, so no further object is made while an exception is
  // pending. The duration is cast before dividing to keep the fraction: 1500 ms gives 1.5.
  if (!put(d, "index", PyLong_FromLongLong(episode.ordinal)) ||
      !put(d, "env_index", PyLong_FromLong(episode.env_index)) || !put(d, "seed", seed_object(episode.seed)) ||
      !put(d, "steps", PyLong_FromLongLong(episode.steps)) ||
      !put(d, "reward", PyFloat_FromDouble(episode.cumulative_reward)) ||
      !put(d, "terminated", new_bool(episode.terminated)) || !put(d, "truncated", new_bool(episode.truncated)) ||
      !put(d, "success", success_object(episode.success)) ||
      !put(d, "duration_s", PyFloat_FromDouble(static_cast<double>(episode.duration_ms) / 1000.0)) ||
      !put(d, "predict_ms", PyFloat_FromDouble(predict_ms)) || !put(d, "step_ms", PyFloat_FromDouble(step_ms))) {
    return py_error();
  }
  return dict;
}

PyResult<PyRef> telemetry_dict(const runtime::TelemetryRow& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return py_error();
  PyObject* d = dict.get();
  if (!put(d, "op", new_str(row.op)) || !put(d, "component", new_str(row.component)) ||
      !put(d, "metric", new_str(row.metric)) || !put(d, "unit", new_str(runtime::telemetry_unit_name(row.unit))) ||
      !put(d, "count", PyLong_FromUnsignedLongLong(row.count)) || !put(d, "avg", PyFloat_FromDouble(row.mean)) ||
      !put(d, "p50", PyFloat_FromDouble(row.p50)) || !put(d, "p95", PyFloat_FromDouble(row.p95)) ||
      !put(d, "p99", PyFloat_FromDouble(row.p99))) {
    return py_error();
  }
  return dict;
}

template <class Item, class Make>
PyResult<PyRef> list_of(const std::vector<Item>& items, Make&& make) {
  // The slots start out null, and a list dropped half filled is still freed correctly.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return py_error();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = make(items[i]);
    if (!item) return py_error();
    // Steals the reference, hence release(); the slot is new, so there is no old item to drop.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace

double telemetry_mean_of(std::span<const runtime::TelemetryRow> rows, std::string_view op, std::string_view metric) {
  for (const auto& row : rows) {
    // The first matching row wins.
    if (row.op == op && row.metric == metric) return row.mean;
  }
  // No match reads as 0.0, the same as a measured mean of zero.
  return 0.0;
}

PyResult<PyRef> build_run_result(const runtime::RouteRunOutput& output) {
  const auto& rows = output.telemetry.rows;
  const double predict_ms = telemetry_mean_of(rows, "model.predict", kRpcTotalMetric);
  const double step_ms = telemetry_mean_of(rows, "env.step", kRpcTotalMetric);
  auto episodes = list_of(output.episodes, [&](const runtime::CompletedEpisode& episode) {
    return episode_dict(episode, predict_ms, step_ms);
  });
  if (!episodes) return py_error();
  auto telemetry = list_of(rows, telemetry_dict);
  if (!telemetry) return py_error();
  PyRef result = PyRef::steal(PyDict_New());
  if (!result) return py_error();
  // If the first put fails, the second release() never runs and `telemetry` still frees its list.
  if (!put(result.get(), "episodes", episodes->release()) || !put(result.get(), "telemetry", telemetry->release())) {
    return py_error();
  }
  return result;
}

}  // namespace tavrel::python
