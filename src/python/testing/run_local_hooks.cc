// A hook over the local run's result dict: run_result(episodes, rows)
// builds it from a made-up run output, so that values a short run never
// produces (a 1,234 ms episode, a success of False, rows in bytes or
// counts, a missing predict row) are checked too.
//
//   episodes: tuples (ordinal, env_index, seed or None, steps, reward,
//             terminated, truncated, success or None, duration_ms)
//   rows:     tuples (op, component, metric, unit 0/1/2, count, mean, p50,
//             p95, p99)
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "python/core/arg_convert.h"
#include "python/core/method_cast.h"
#include "python/core/py_entry.h"
#include "python/model/run_result.h"
#include "python/testing/hooks_module.h"

namespace tavrel::python::testing {
namespace run_local_hooks_detail {

// Gate in front of both row readers: it accepts only a tuple of exactly `size` items and returns
// the same pointer, with no new reference taken. A wrong length raises ValueError; the readers
// then index the tuple without further checks.
PyResult<PyObject*> tuple_of(PyObject* object, Py_ssize_t size) {
  auto tuple = expect_tuple(object);
  if (!tuple) return py_error();
  if (PyTuple_GET_SIZE(object) != size) return raise(PyExc_ValueError, "wrong tuple length");
  return object;
}

// Reads one episode by position, stopping at the first group of items that fails to convert, so a
// half-filled episode is never returned. For example (0, 1, None, 5, 2.5, True, False, None, 1234)
// gives ordinal 0, env_index 1, 5 steps, cumulative_reward 2.5 and duration_ms 1234, with seed and
// success left untouched.
PyResult<runtime::CompletedEpisode> episode_of(PyObject* object) {
  if (!tuple_of(object, 9)) return py_error();
  // PyTuple_GET_ITEM checks neither type nor bounds and returns a borrowed reference, so the
  // length check above must come first and indexes must stay within 0 to 8.
  auto item = [object](Py_ssize_t i) { return PyTuple_GET_ITEM(object, i); };
  runtime::CompletedEpisode episode;
  auto ordinal = convert_int64(item(0));
  auto lane = convert_int32(item(1));
  if (!ordinal || !lane) return py_error();
  episode.ordinal = *ordinal;
  episode.env_index = *lane;
  if (item(2) != Py_None) {
    auto seed = convert_uint64(item(2));
    if (!seed) return py_error();
    episode.seed = *seed;
  }
  auto steps = convert_int64(item(3));
  auto reward = convert_float(item(4));
  auto terminated = convert_bool(item(5));
  auto truncated = convert_bool(item(6));
  if (!steps || !reward || !terminated || !truncated) return py_error();
  episode.steps = *steps;
  episode.cumulative_reward = *reward;
  episode.terminated = *terminated;
  episode.truncated = *truncated;
  // Success has three states: None keeps the field's initial value, while False is stored
  // explicitly as EpisodeSuccess::False.
  if (item(7) != Py_None) {
    auto success = convert_bool(item(7));
    if (!success) return py_error();
    episode.success = *success ? runtime::EpisodeSuccess::True : runtime::EpisodeSuccess::False;
  }
  auto duration = convert_int64(item(8));
  if (!duration) return py_error();
  episode.duration_ms = *duration;
  return episode;
}

// Reads one telemetry row: three strings, the unit as an integer, the count, then four
// floating-point figures.
PyResult<runtime::TelemetryRow> row_of(PyObject* object) {
  if (!tuple_of(object, 9)) return py_error();
  auto item = [object](Py_ssize_t i) { return PyTuple_GET_ITEM(object, i); };
  runtime::TelemetryRow row;
  auto op = convert_str(item(0));
  auto component = convert_str(item(1));
  auto metric = convert_str(item(2));
  auto unit = convert_int32(item(3));
  auto count = convert_uint64(item(4));
  if (!op || !component || !metric || !unit || !count) return py_error();
  row.op = std::move(*op);
  row.component = std::move(*component);
  row.metric = std::move(*metric);
  row.unit = static_cast<runtime::TelemetryUnit>(*unit);
  row.count = *count;
  // The order of these pointers must match tuple positions 5 to 8: i = 0 fills mean from item 5
  // and i = 3 fills p99 from item 8.
  std::array<double*, 4> figures{&row.mean, &row.p50, &row.p95, &row.p99};
  for (std::size_t i = 0; i < figures.size(); ++i) {
    auto figure = convert_float(item(static_cast<Py_ssize_t>(5 + i)));
    if (!figure) return py_error();
    *figures[i] = *figure;
  }
  return row;
}

// Applies `read` to each item in order and gives up at the first failure, dropping what was
// collected. An empty sequence gives an empty vector.
template <class Item, class Read>
PyResult<std::vector<Item>> list_items(PyObject* object, Read read) {
  auto items = sequence_items(object);
  if (!items) return py_error();
  // Owns the sequence until return, on the error path too; the items handed to `read` are borrowed
  // from it.
  PyRef owned = PyRef::steal(*items);
  std::vector<Item> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(owned.get()); ++i) {
    auto item = read(PySequence_Fast_GET_ITEM(owned.get(), i));
    if (!item) return py_error();
    out.push_back(std::move(*item));
  }
  return out;
}

constexpr std::array<std::string_view, 2> kRunResultParams{"episodes", "rows"};
// The 2 is the number of required arguments, so the body uses both bound values without a null
// check.
constexpr Signature kRunResultSignature{"run_result", kRunResultParams, 2, {}};

PyObject* hook_run_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vectorcall_entry(kRunResultSignature, nullptr, AccessMode::None, args, nargs, kwnames,
                          [](const BoundArgs& bound) -> PyObject* {
                            runtime::RouteRunOutput output;
                            // Episodes are converted before rows, so if both hold a bad item, the
                            // episode's error is the one raised.
                            auto episodes = list_items<runtime::CompletedEpisode>(bound[0], episode_of);
                            if (!episodes) return nullptr;
                            auto rows = list_items<runtime::TelemetryRow>(bound[1], row_of);
                            if (!rows) return nullptr;
                            output.episodes = std::move(*episodes);
                            output.telemetry.rows = std::move(*rows);
                            // Set here because neither argument carries it.
                            output.telemetry.whole_run = true;
                            auto result = build_run_result(output);
                            // release() passes the reference on to the caller; a failed build
                            // returns nullptr.
                            return result ? result->release() : nullptr;
                          });
}

// The table has no closing null entry: its length travels in the span returned below, which points
// into this static array.
PyMethodDef kRunLocalHooks[] = {
    {"run_result", as_py_cfunction<hook_run_result>(), METH_FASTCALL | METH_KEYWORDS,
     "run_result(episodes, rows)\n--\n\n"},
};

}  // namespace run_local_hooks_detail

std::span<PyMethodDef> run_local_hook_definitions() { return run_local_hooks_detail::kRunLocalHooks; }

}  // namespace tavrel::python::testing
