/*
 * Turns a build memory setting into an optional limit string. An unset value or an "off" word
 * gives no limit, a docker size passes through, "auto" is worked out from the host's memory, and
 * anything else is a failure. The host total is read from the meminfo file first, then from
 * sysctl, and an assumed total stands in when both give nothing. memory_slug is separate and
 * reduces text to lower-case letters, digits and dashes.
 */
#include "sandbox/build_memory.h"

#include "base/debug_quote.h"
#include "base/int_parse.h"
#include "base/unicode_trim.h"
#include "base/utf8.h"
#include "sandbox/child_process.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tavrel::sandbox {
namespace {

std::optional<std::uint64_t> meminfo_total(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() < 9 || !line.starts_with("MemTotal:")) continue;
    std::istringstream words(line.substr(9));
    std::string word;
    if (!(words >> word)) return std::nullopt;
    auto kb = base::parse_int<std::uint64_t>(word);
    std::uint64_t bytes = 0;
    // The figure is in units of 1024 bytes: 16384 becomes 16,777,216. An overflowing product
    // counts as unreadable, which sends total_memory_bytes on to sysctl.
    if (!kb || __builtin_mul_overflow(*kb, std::uint64_t{1024}, &bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> sysctl_total() {
  auto run = run_child(ChildCommand{"sysctl", {"-n", "hw.memsize"}, std::nullopt, std::nullopt});
  if (!run || !run->status.success()) return std::nullopt;
  // The output ends in a newline, which is trimmed before the parse.
  auto bytes = base::parse_int<std::uint64_t>(base::trim_unicode_whitespace(run->stdout_text()));
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A number above zero, read the way a Docker size's number part is.
bool is_positive_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // std::from_chars takes no leading plus, so one is dropped above; this check then stops "++5"
  // and "+-5" as well as "-5".
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

bool is_docker_size(std::string_view lower) {
  std::string_view number = lower;
  // The "b" goes before the unit letter: "20gb" becomes "20g", then "20".
  if (number.ends_with('b')) number.remove_suffix(1);
  if (!number.empty() && (number.back() == 'k' || number.back() == 'm' || number.back() == 'g' || number.back() == 't')) {
    number.remove_suffix(1);
  }
  return is_positive_number(number);
}

}  // namespace

std::optional<std::uint64_t> total_memory_bytes(const std::filesystem::path& meminfo) {
  if (auto total = meminfo_total(meminfo)) return total;
  return sysctl_total();
}

std::expected<std::optional<std::string>, DriverFailure> build_memory_limit(
    const std::optional<std::string>& build_memory, const std::filesystem::path& meminfo) {
  if (!build_memory) return std::optional<std::string>();
  const std::string trimmed(base::trim_unicode_whitespace(*build_memory));
  const std::string lower = ascii_lower(trimmed);
  if (lower == "none" || lower == "off" || lower == "unbounded") return std::optional<std::string>();
  if (lower == "auto") {
    const std::uint64_t total = total_memory_bytes(meminfo).value_or(kAssumedTotalMemory);
    // The comparison keeps the unsigned subtraction from wrapping on small hosts; they get 0 here
    // and the floor below.
    const std::uint64_t left = total > kBuildMemoryReserve ? total - kBuildMemoryReserve : 0;
    return std::optional<std::string>(std::to_string(left < kBuildMemoryFloor ? kBuildMemoryFloor : left));
  }
  // Matched in lower case but returned as typed, so " 20G " gives "20G".
  if (is_docker_size(lower)) return std::optional<std::string>(trimmed);
  return std::unexpected(DriverFailure("build_memory must be a docker size like \"20g\", or \"auto\"/\"off\"; got " +
                                       base::debug_quote(trimmed)));
}

std::string memory_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Different texts can share a slug: "1.5g" and "1-5g" both give "1-5g".
    if (base::is_utf8_continuation(c)) continue;  // one "-" per character, not per byte
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '-';
    }
  }
  return out;
}

}  // namespace tavrel::sandbox
