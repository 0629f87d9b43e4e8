/*
 * Compares the indented layout with exact expected texts, then reads each text back to show that
 * the layout changes no value.
 */
#include "base/json_indented_writer.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace tavrel::base {
namespace json_indented_writer_test {

TEST(JsonIndentedWriter, Layout) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The objects list "b" before "a" and "credHelpers" before "auths" on purpose: the expected text
  // has them sorted.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"5", "5"},
      {R"("a\nb")", R"("a\nb")"},
      {R"({"b":1,"a":{"y":[],"x":{}}})", "{\n  \"a\": {\n    \"x\": {},\n    \"y\": []\n  },\n  \"b\": 1\n}"},
      {R"([1,[true,null],"s"])", "[\n  1,\n  [\n    true,\n    null\n  ],\n  \"s\"\n]"},
      {R"({"credHelpers":{"r.example":"tavrel"},"auths":{}})",
       "{\n  \"auths\": {},\n  \"credHelpers\": {\n    \"r.example\": \"tavrel\"\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.in);
    ASSERT_TRUE(v) << c.in;
    const std::string text = write_json_indented(*v);
    EXPECT_EQ(text, c.out) << c.in;
    // The layout reads back as the same value.
    auto back = read_json(text);
    // Stops here on unreadable text, because the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
  }
}

}  // namespace json_indented_writer_test
}  // namespace tavrel::base
