// Duration text: whole units plus an exact, trimmed decimal fraction.
#include "base/duration_text.h"

#include <cstdint>

namespace tavrel::base {
namespace {

// `whole` units and `fraction` nanoseconds out of `unit_ns`, written as
// "whole[.fraction]" with the fraction's trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t unit_ns) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  out.push_back('.');
  for (std::uint64_t place = unit_ns / 10; place > 0 && fraction > 0; place /= 10) {
    out.push_back(static_cast<char>('0' + fraction / place));
    fraction %= place;
  }
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // Unsigned magnitude: the most negative count has no signed opposite.
  const std::uint64_t ns = count < 0 ? 0 - static_cast<std::uint64_t>(count)
                                     : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kMicro = 1'000;
  if (ns >= kSecond) {
    out += decimal(ns / kSecond, ns % kSecond, kSecond) + "s";
  } else if (ns >= kMilli) {
    out += decimal(ns / kMilli, ns % kMilli, kMilli) + "ms";
  } else if (ns >= kMicro) {
    out += decimal(ns / kMicro, ns % kMicro, kMicro) + "\u00b5s";
  } else {
    out += std::to_string(ns) + "ns";
  }
  return out;
}

}  // namespace tavrel::base
