// The Python version and C library read from a base image reference.
#include "sandbox/python_target.h"

#include <gtest/gtest.h>

namespace tavrel::sandbox {
namespace python_target_test {

TEST(PythonTargetOfImage, Table) {
  // `why` has a default so that rows which explain themselves can leave it out; a target of
  // nullopt means that the call must fail.
  struct Row {
    std::string image;
    std::optional<PythonTarget> target;
    const char* why = "";
  };
  // The rows cover both ways to a version. "python:3.12-slim" is settled by its tag, while
  // "team/py3.9-tools:latest" has the component "py3.9-tools", so its version comes from the token
  // "py3.9". "python:latest" fails both ways, since neither "latest" nor the empty rest of
  // "python" starts with a digit.
  const std::vector<Row> rows = {
      {"python:3.12-slim", PythonTarget{3, 12, false}},
      {"python:3.11", PythonTarget{3, 11, false}},
      {"pypy:3.10", PythonTarget{3, 10, false}},
      {"library/python:3.11-alpine", PythonTarget{3, 11, true}},
      {"python:3.12-alpine", PythonTarget{3, 12, true}},
      {"python:3.12-alpine3.20", PythonTarget{3, 12, false}, "its piece is 'alpine3', not 'alpine'"},
      {"python:3.12-musl", PythonTarget{3, 12, true}},
      {"registry.local:5000/python:3.11", PythonTarget{3, 11, false}, "the tag is cut at the last colon"},
      {"team/python3.12-base:v2", PythonTarget{3, 12, false}, "a python3.12 token"},
      {"team/py3.9-tools:latest", PythonTarget{3, 9, false}, "a py3.9 token"},
      {"python:latest", std::nullopt},
      {"debian:bookworm", std::nullopt},
      {"python", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image + " " + row.why);
    const auto target = python_target_of_image(row.image);
    // The fatal assertions in both branches guard the accesses after them: reading the value of a
    // failed result, or the error of a successful one, is undefined.
    if (row.target) {
      ASSERT_TRUE(target.has_value()) << target.error();
      EXPECT_EQ(*target, *row.target);
    } else {
      ASSERT_FALSE(target.has_value());
      // The whole text is compared, so a change to the message in python_target_of_image has to be
      // repeated here.
      EXPECT_EQ(target.error(), "could not determine the Python version of base image '" + row.image +
                                    "' for tavrel_package='local'; use an official python:X.Y image or pass an "
                                    "explicit wheel path");
    }
  }
}

TEST(ParseMajorMinor, Table) {
  // "10.0rc" shows that the minor number ends at the first character that is not a digit. "3." and
  // ".11" each lack one of the two runs, and 4294967296 is one more than a 32-bit number can hold.
  const std::pair<std::string, std::optional<PythonVersion>> rows[] = {
      {"3.11-slim", PythonVersion{3, 11}}, {"3.11", PythonVersion{3, 11}}, {"10.0rc", PythonVersion{10, 0}},
      {"3-slim", std::nullopt},            {"latest", std::nullopt},       {".11", std::nullopt},
      {"3.", std::nullopt},                {"4294967296.1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, version] : rows) EXPECT_EQ(parse_major_minor(text), version) << text;
}

}  // namespace python_target_test
}  // namespace tavrel::sandbox
