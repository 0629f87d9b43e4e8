// The memory bound of an image build.
//
// Without a bound `docker build` runs plainly; with one, the build runs on a
// BuildKit builder created with that memory limit. "auto" leaves 8 GiB to
// the host, with a floor of 4 GiB, and assumes 12 GiB where the host's
// memory cannot be measured.
#pragma once

#include "sandbox/driver_failure.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

inline constexpr std::uint64_t kBuildMemoryReserve = 8ull << 30;
inline constexpr std::uint64_t kBuildMemoryFloor = 4ull << 30;
inline constexpr std::uint64_t kAssumedTotalMemory = 12ull << 30;

// The host's total memory in bytes: MemTotal of `meminfo` (kB), else
// `sysctl -n hw.memsize`; nothing when neither answers.
std::optional<std::uint64_t> total_memory_bytes(const std::filesystem::path& meminfo = "/proc/meminfo");

// No limit (absent, "none", "off", "unbounded" in any case), the byte count
// for "auto", or the trimmed text itself when it is a Docker size (a number
// above zero, an optional k/m/g/t unit, an optional trailing "b"). Anything
// else fails with "build_memory must be a docker size like \"20g\", or
// \"auto\"/\"off\"; got {quoted}".
std::expected<std::optional<std::string>, DriverFailure> build_memory_limit(
    const std::optional<std::string>& build_memory, const std::filesystem::path& meminfo = "/proc/meminfo");

// Each character: ASCII letters lower-cased, digits kept, anything else one
// "-"; same length in characters, nothing collapsed.
std::string memory_slug(std::string_view text);

}  // namespace tavrel::sandbox
