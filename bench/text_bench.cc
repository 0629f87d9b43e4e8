// Throughput of the text conventions on the paths that run per message:
// UTF-8 validation of received strings and float formatting of message values.
#include <benchmark/benchmark.h>

#include <string>

#include "base/float_text.h"
#include "base/utf8.h"

namespace {

void BM_ValidateAscii(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::base::validate_utf8(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateAscii)->Arg(64)->Arg(64 << 10);

void BM_ValidateMixed(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text += "observation \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::base::validate_utf8(text));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}
BENCHMARK(BM_ValidateMixed)->Arg(64 << 10);

void BM_FormatFloatDebug(benchmark::State& state) {
  double x = 0.05;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::base::format_float_debug(x));
    x += 1.25;
  }
}
BENCHMARK(BM_FormatFloatDebug);

}  // namespace
BENCHMARK_MAIN();
