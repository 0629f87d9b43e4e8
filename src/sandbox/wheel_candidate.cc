/*
 * Judges a wheel by its file name alone: the file is never opened. The name is cut at its dashes,
 * the Python, ABI and platform tags are read from the end, and the first one that does not suit
 * the target ends the check. What passes becomes a record with two flags, which wheel_preferred
 * compares before the names.
 */
#include "sandbox/wheel_candidate.h"

#include "base/int_parse.h"
#include "sandbox/lossy_utf8.h"

#include <tuple>
#include <vector>

namespace tavrel::sandbox {
namespace {

// Empty pieces are kept, so "a--b" gives three, and even an empty text gives one. The pieces are
// views into `text` and must not outlive it.
std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto dash = text.find('-', start);
    if (dash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
}

}  // namespace

bool wheel_preferred(const WheelCandidate& a, const WheelCandidate& b) {
  // False sorts before true, so each flag marks the less wanted kind.
  return std::tie(a.plain_linux_tag, a.exact_python_tag, a.file_name) <
         std::tie(b.plain_linux_tag, b.exact_python_tag, b.file_name);
}

std::optional<PythonVersion> parse_wheel_python_tag(std::string_view digits) {
  if (digits.size() < 2) return std::nullopt;
  // Checked by hand so that a sign or a letter is refused in the major digit too.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto minor = base::parse_int<std::uint32_t>(digits.substr(1));
  if (!minor) return std::nullopt;
  return PythonVersion{static_cast<std::uint32_t>(digits[0] - '0'), *minor};
}

std::optional<WheelCandidate> wheel_candidate(const std::filesystem::path& path, const PythonTarget& target) {
  const std::string file_name = path.filename().string();
  if (!is_valid_utf8(file_name) || !file_name.ends_with(".whl")) return std::nullopt;
  const auto pieces = split_dashes(std::string_view(file_name).substr(0, file_name.size() - 4));
  // Name, version and three tags make five pieces. An optional build piece makes six, which is why
  // the tags are counted from the end.
  if (pieces.size() < 5 || pieces[0] != "tavrel") return std::nullopt;
  const std::string_view python_tag = pieces[pieces.size() - 3];
  const std::string_view abi_tag = pieces[pieces.size() - 2];
  const std::string_view platform_tag = pieces[pieces.size() - 1];

  if (!python_tag.starts_with("cp") && !python_tag.starts_with("pp")) return std::nullopt;
  const auto version = parse_wheel_python_tag(python_tag.substr(2));
  if (!version) return std::nullopt;
  const PythonVersion wanted{target.major, target.minor};
  bool exact = false;
  if (abi_tag == "abi3") {
    // A cp310 floor suits a 3.11 target; a cp312 floor does not.
    if (wanted < *version) return std::nullopt;
  } else {
    if (abi_tag != python_tag || *version != wanted) return std::nullopt;
    exact = true;
  }

  if (platform_tag.find("x86_64") == std::string_view::npos) return std::nullopt;
  bool plain = false;
  if (target.musl) {
    // A plain linux_ tag names no C library, so it is accepted only for glibc targets, below.
    if (!platform_tag.starts_with("musllinux")) return std::nullopt;
  } else if (platform_tag.starts_with("linux_")) {
    plain = true;
  } else if (!platform_tag.starts_with("manylinux")) {
    return std::nullopt;
  }
  return WheelCandidate{file_name, plain, exact, path};
}

}  // namespace tavrel::sandbox
