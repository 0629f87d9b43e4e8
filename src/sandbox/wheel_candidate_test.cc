// Which wheels of a checkout suit a base image, and in which order.
#include "sandbox/wheel_candidate.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrel::sandbox {
namespace wheel_candidate_test {

// Two targets differ from this one in a single respect each, the C library or the minor version,
// so a row that changes only its target shows which check decides.
constexpr PythonTarget kGlibc311{3, 11, false};
constexpr PythonTarget kMusl311{3, 11, true};
constexpr PythonTarget kGlibc312{3, 12, false};

// Each row is one file name judged for one target. The refused rows mostly spoil one part of a
// name that would otherwise pass, so a check that went missing would show up as a failing row.
TEST(WheelCandidate, Table) {
  struct Row {
    std::string name;
    PythonTarget target;
    // First is plain_linux_tag, second is exact_python_tag, the order in which they are compared
    // below.
    std::optional<std::pair<bool, bool>> plain_exact;  // absent: refused
    const char* why = "";
  };
  const std::vector<Row> rows = {
      {"tavrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl", kGlibc311, std::pair{false, true}},
      {"tavrel-0.1.0-cp310-abi3-manylinux_2_17_x86_64.whl", kGlibc311, std::pair{false, false}, "abi3 floor below"},
      {"tavrel-0.1.0-cp311-abi3-manylinux_2_17_x86_64.whl", kGlibc311, std::pair{false, false}, "abi3 floor equal"},
      {"tavrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl", kGlibc311, std::nullopt, "abi3 floor above"},
      {"tavrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl", kGlibc312, std::nullopt, "exact tag, other version"},
      {"tavrel-0.1.0-cp311-cp310-manylinux_2_17_x86_64.whl", kGlibc311, std::nullopt, "abi differs from python tag"},
      {"tavrel-0.1.0-pp311-pp311-manylinux_2_17_x86_64.whl", kGlibc311, std::pair{false, true}, "PyPy"},
      {"tavrel-0.1.0-1-cp311-cp311-linux_x86_64.whl", kGlibc311, std::pair{true, true}, "a build piece"},
      {"tavrel-0.1.0-cp311-cp311-manylinux_2_17_aarch64.whl", kGlibc311, std::nullopt, "x86_64 only"},
      {"tavrel-0.1.0-cp311-cp311-musllinux_1_1_x86_64.whl", kGlibc311, std::nullopt, "musl wheel on glibc"},
      {"tavrel-0.1.0-cp311-cp311-musllinux_1_1_x86_64.whl", kMusl311, std::pair{false, true}},
      {"tavrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl", kMusl311, std::nullopt, "glibc wheel on musl"},
      {"tavrel-0.1.0-cp311-cp311-linux_x86_64.whl", kMusl311, std::nullopt, "plain linux_ on musl"},
      {"tavrel-0.1.0-cp311-cp311-win_amd64.whl", kGlibc311, std::nullopt},
      {"other-0.1.0-cp311-abi3-manylinux_2_17_x86_64.whl", kGlibc311, std::nullopt, "not tavrel"},
      {"tavrel-cp311-abi3-manylinux_2_17_x86_64.whl", kGlibc311, std::nullopt, "four pieces"},
      {"tavrel-0.1.0-py3-none-any.whl", kGlibc311, std::nullopt, "py3 is refused"},
      {"tavrel-0.1.0-cp3-abi3-manylinux_2_17_x86_64.whl", kGlibc311, std::nullopt, "one digit"},
      {"tavrel-0.1.0-cp311-abi3-manylinux_2_17_x86_64.zip", kGlibc311, std::nullopt},
  };
  for (const Row& row : rows) {
    // Names the row in any failure message, since the expectations below are shared by all rows.
    SCOPED_TRACE(row.name + " " + row.why);
    // The directory need not exist, because only the last part of the path is looked at.
    const auto candidate = wheel_candidate("/dist/" + row.name, row.target);
    if (!row.plain_exact) {
      EXPECT_FALSE(candidate.has_value());
      continue;
    }
    // Has to be an ASSERT: the lines below dereference the candidate, which must not happen when
    // it is empty.
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->file_name, row.name);
    EXPECT_EQ(candidate->plain_linux_tag, row.plain_exact->first);
    EXPECT_EQ(candidate->exact_python_tag, row.plain_exact->second);
    // The path keeps its directory, while file_name holds the last part alone.
    EXPECT_EQ(candidate->path, "/dist/" + row.name);
  }
}

// The split is by position, not by value: "3100" has major 3 and minor 100, never 31 and 00. One
// digit leaves no minor and is refused.
TEST(ParseWheelPythonTag, FirstDigitIsMajorTheRestMinor) {
  EXPECT_EQ(parse_wheel_python_tag("311"), (PythonVersion{3, 11}));
  EXPECT_EQ(parse_wheel_python_tag("3100"), (PythonVersion{3, 100}));
  EXPECT_EQ(parse_wheel_python_tag("3"), std::nullopt);
  // Long enough to pass the length check, so it is the digit check that refuses it.
  EXPECT_EQ(parse_wheel_python_tag("3a"), std::nullopt);
}

// The names start out in an order that differs from the expected one, and each sort key decides at
// least one neighbouring pair.
TEST(WheelPreferred, ManylinuxThenAbi3ThenNameBytewise) {
  std::vector<std::string> names = {
      "tavrel-0.1.0-cp311-cp311-linux_x86_64.whl",
      "tavrel-0.1.0-cp310-abi3-linux_x86_64.whl",
      "tavrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl",
      "tavrel-0.2.0-cp310-abi3-manylinux_2_17_x86_64.whl",
      "tavrel-0.1.0-cp310-abi3-manylinux_2_17_x86_64.whl",
  };
  std::vector<WheelCandidate> candidates;
  // Dereferenced without a check, so every name in the list must be usable for glibc 3.11.
  for (const auto& n : names) candidates.push_back(*wheel_candidate("/d/" + n, kGlibc311));
  std::sort(candidates.begin(), candidates.end(), wheel_preferred);
  std::vector<std::string> order;
  for (const auto& c : candidates) order.push_back(c.file_name);
  // The 0.2.0 abi3 wheel precedes the 0.1.0 exact one because the flags outrank the name. The two
  // abi3 manylinux wheels tie on both flags, so there the name decides and 0.1.0 comes first. The
  // exact manylinux wheel still beats both linux_ wheels.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "tavrel-0.1.0-cp310-abi3-manylinux_2_17_x86_64.whl",
                       "tavrel-0.2.0-cp310-abi3-manylinux_2_17_x86_64.whl",
                       "tavrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl",
                       "tavrel-0.1.0-cp310-abi3-linux_x86_64.whl",
                       "tavrel-0.1.0-cp311-cp311-linux_x86_64.whl",
                   }));
}

}  // namespace wheel_candidate_test
}  // namespace tavrel::sandbox
