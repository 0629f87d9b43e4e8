/*
 * Checks the text reader and the buffered-value source from outside, by feeding short literals and
 * comparing results. Whole documents go through read_json, where tables pair a text with either
 * the exact failure and its position or the exact value. The pull tests instead drive a reader one
 * call at a time, in the order a decoder would use, and inspect descriptions and location paths on
 * the way. The last test repeats such a walk over a value already in memory, to show that both
 * sources word their failures alike.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_value_source.h"

namespace tavrel::base {
namespace json_reader_test {

// One text that must fail, with the failure it must give. The text is a std::string because one
// row holds a NUL byte, which a plain C string would end at; that row passes its length of 5
// explicitly. The last field only explains the row in the test output and is never compared.
struct RefusalCase {
  std::string text;
  const char* message;
  std::size_t line;
  std::size_t column;
  const char* why;
};

// Columns count bytes and point at the last byte read when the failure arose.
const RefusalCase kRefusals[] = {
    {"", "EOF while parsing a value", 1, 0, "empty text"},
    {"   ", "EOF while parsing a value", 1, 3, "only blanks"},
    {"[1,]", "trailing comma", 1, 4, ""},
    {"{\"a\":1,}", "trailing comma", 1, 8, ""},
    {"[1 2]", "expected `,` or `]`", 1, 4, ""},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8, ""},
    {"{\"a\" 1}", "expected `:`", 1, 6, ""},
    {"{1:2}", "key must be a string", 1, 2, ""},
    {"// c\n1", "expected value", 1, 1, "no comments"},
    {"[1] /* c */", "trailing characters", 1, 5, "no comments after the value"},
    {"01", "invalid number", 1, 2, "leading zero"},
    {"-01", "invalid number", 1, 3, "leading zero after a minus"},
    {"1.", "EOF while parsing a value", 1, 2, "a point needs digits"},
    {"1.e5", "invalid number", 1, 3, ""},
    {"1e", "EOF while parsing a value", 1, 2, ""},
    {"1e+x", "invalid number", 1, 4, ""},
    {"-", "EOF while parsing a value", 1, 1, ""},
    {"+1", "expected value", 1, 1, "no plus sign"},
    {".5", "expected value", 1, 1, ""},
    {"NaN", "expected value", 1, 1, ""},
    {"nan", "expected ident", 1, 2, ""},
    {"Infinity", "expected value", 1, 1, ""},
    {"-Infinity", "invalid number", 1, 2, ""},
    {"1e309", "number out of range", 1, 5, "beyond the double range"},
    {"-1.8e308", "number out of range", 1, 8, ""},
    {"tru", "EOF while parsing a value", 1, 3, ""},
    {"nulL", "expected ident", 1, 4, ""},
    {"\"ab", "EOF while parsing a string", 1, 3, ""},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3, "raw tab"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3, "raw line feed"},
    {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string", 1, 3, "raw NUL"},
    {"\"\\x\"", "invalid escape", 1, 3, ""},
    {"\"\\u12g4\"", "invalid escape", 1, 6, ""},
    {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 7, ""},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13, "a high surrogate needs a low one"},
    {"\"\\udc00\"", "lone trailing surrogate in hex escape", 1, 7, ""},
    {"\"a\xff\"", "invalid utf-8 in string", 1, 3, "byte never valid in UTF-8"},
    {"\"\xc3\"", "invalid utf-8 in string", 1, 2, "sequence cut by the quote"},
    {"\"\xed\xa0\x80\"", "invalid utf-8 in string", 1, 2, "raw surrogate"},
    {"\"\xc0\xaf\"", "invalid utf-8 in string", 1, 2, "overlong form"},
    {"\xef\xbb\xbf{}", "expected value", 1, 1, "no byte order mark"},
    {"[\n1,\n  x]", "expected value", 3, 3, "lines count line feeds"},
    {"{\"a\":\n", "EOF while parsing a value", 2, 0, "at the start of a line"},
    {"[1", "EOF while parsing a list", 1, 2, ""},
    {"{\"a\":1", "EOF while parsing an object", 1, 6, ""},
    {"{} x", "trailing characters", 1, 4, ""},
    {"1 2", "trailing characters", 1, 3, ""},
};

// Message, line and column are checked separately, so one run shows which of them moved. In "[1
// 2]" the bytes are the bracket, 1, a blank and 2; the reader notices the missing comma on reading
// the 2, hence column 4. In "1." the text ends after two bytes, hence column 2.
TEST(JsonReaderRefusals, EachWithItsPosition) {
  for (const auto& c : kRefusals) {
    auto v = read_json(c.text);
    // This must stop the test, since error() may only be called on a result that holds no value.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text << " " << c.why;
    EXPECT_EQ(v.error().line, c.line) << c.text << " " << c.why;
    EXPECT_EQ(v.error().column, c.column) << c.text << " " << c.why;
  }
}

// Fixes the full wording of a displayed failure, which the table above does not cover.
TEST(JsonReaderRefusals, DisplayAppendsThePosition) {
  auto v = read_json("{} x");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "trailing characters at line 1 column 4");
}

// Builds balanced brackets around nothing: 2 gives "[[]]". The count must not be negative, as it
// becomes a string length.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Pins both sides of the limit: 127 open levels pass and 128 fail. Column 128 shows that the
// failure comes at the opening bracket of the level too many, before any closing bracket is read.
TEST(JsonReaderLimits, DepthBudget) {
  EXPECT_TRUE(read_json(nested_arrays(127)).has_value());
  auto deep = read_json(nested_arrays(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);
  // Objects count as levels too, mixed with arrays.
  std::string mixed;
  // Each round opens two levels, an object and an array, so 64 rounds reach 128. Nothing is
  // closed, so the limit has to be reported ahead of the end of the text.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  auto m = read_json(mixed);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
  // Very deep input fails without recursing through it.
  auto huge = read_json(std::string(1'000'000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");
}

// Covers all four JSON blanks around a value. The streamed error() is evaluated only when the
// assertion fails, so it is not reached on a good result.
TEST(JsonReaderLimits, TrailingWhitespaceIsFine) {
  auto v = read_json(" {} \n\t\r ");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_NE(v->if_object(), nullptr);
}

struct NumberCase {
  const char* text;
  JsonValue value;
};

// The rows sit on the edges between kinds. 18446744073709551615 is the largest unsigned 64-bit
// integer, and one more turns into a float; the same happens one below the smallest signed
// integer, which rounds to -2^63. "-0" has to be a float because an integer can't keep the sign. A
// tiny number such as 1e-400 becomes a zero of the same sign, whereas 1e309 is refused.
TEST(JsonReaderNumbers, IntegersAndFloatsApart) {
  const NumberCase cases[] = {
      {"5", JsonValue::unsigned_integer(5)},
      {"-5", JsonValue::integer(-5)},
      {"0", JsonValue::unsigned_integer(0)},
      {"18446744073709551615", JsonValue::unsigned_integer(18446744073709551615ull)},
      {"-9223372036854775808", JsonValue::integer(INT64_MIN)},
      {"18446744073709551616", JsonValue::number(18446744073709551616.0)},
      {"-9223372036854775809", JsonValue::number(-9223372036854775808.0)},
      {"-0", JsonValue::number(-0.0)},
      {"3.0", JsonValue::number(3.0)},
      {"1e2", JsonValue::number(100.0)},
      {"1E+2", JsonValue::number(100.0)},
      {"-1.5e-3", JsonValue::number(-0.0015)},
      {"1e-400", JsonValue::number(0.0)},
      {"-1e-400", JsonValue::number(-0.0)},
      {"0.1", JsonValue::number(0.1)},
      {"1.7976931348623157e308", JsonValue::number(1.7976931348623157e308)},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().display();
    // This equality compares the kind first and floats by their bits, so "3.0" read as an integer,
    // or "-0" read as plain zero, would fail here.
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// The raw literal leaves the backslashes in place, so it is the reader that decodes them. For the
// surrogate pair, d83d contributes 0x3d * 0x400 and de00 contributes 0x200; with 0x10000 added
// this is U+1F600, four bytes in UTF-8.
TEST(JsonReaderStrings, EscapesAndUnicode) {
  auto v = read_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é€😀", "\u0000"])");
  ASSERT_TRUE(v) << v.error().display();
  const auto& a = *v->if_array();
  EXPECT_EQ(*a[0].if_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(*a[1].if_string(), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(*a[2].if_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(*a[3].if_string(), "é€😀");
  // The length is given because a NUL taken from a C string would yield an empty string.
  EXPECT_EQ(*a[4].if_string(), std::string(1, '\0'));
}

// "b" appears twice and must end as 3. Upper case sorts before lower case by byte value, and the
// empty name comes first.
TEST(JsonReaderObjects, BufferedObjectSortsAndKeepsTheLaterValue) {
  auto v = read_json(R"({"b": 1, "a": 2, "b": 3, "B": 4, "": 5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, JsonValue::object({{"", JsonValue::integer(5)},
                                   {"B", JsonValue::integer(4)},
                                   {"a", JsonValue::integer(2)},
                                   {"b", JsonValue::integer(3)}}));
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(*v->find("b"), JsonValue::integer(3));
  EXPECT_EQ(v->find("c"), nullptr);
}

// Pulls a document member by member the way a record decoder does, and
// reports where the reader stands when asked.
TEST(JsonReaderPull, LocationPathFollowsTheValue) {
  // The steps below lead to the second array element. The first one is skipped, not ignored,
  // because a reached value must be consumed before moving on.
  JsonReader r(R"({"action": {"components": [{"dim": 2}, {"dim": "x"}]}})");
  ASSERT_TRUE(r.begin_object());
  // The first dereference unwraps the expected result and the second the optional name.
  EXPECT_EQ(**r.next_key(), "action");
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(**r.next_key(), "components");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(**r.next_key(), "dim");
  // The string is consumed while being described, yet the failure must still be located at the
  // member "dim".
  auto bad = read_number_expecting(r, "a non-negative integer");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: string \"x\", expected a non-negative integer");
  EXPECT_EQ(bad.error().path.display(), "action.components[1].dim");
  // A key failure belongs to the enclosing object, so its path drops the last segment.
  EXPECT_EQ(r.key_error("k").path.display(), "action.components[1]");
}

// Scalars are consumed by being described, but arrays and objects stay in place. The loop
// therefore skips those two itself, or the following next_element would meet an unread value.
TEST(JsonReaderPull, DescriptionsOfFoundValues) {
  JsonReader r(R"([5, -5, 0.5, 3.0, true, null, "a\"b", [], {}])");
  ASSERT_TRUE(r.begin_array());
  const char* expected[] = {"integer `5`",      "integer `-5`", "floating point `0.5`",
                            "floating point `3.0`", "boolean `true`", "null",
                            "string \"a\\\"b\"", "sequence",     "map"};
  for (const char* e : expected) {
    ASSERT_TRUE(*r.next_element());
    auto found = r.describe_next();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, e);
    if (*found == "sequence" || *found == "map") {
      ASSERT_TRUE(r.skip_value());
    }
  }
  // The end of the array has to be read before finish can succeed.
  EXPECT_FALSE(*r.next_element());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReaderPull, PathTexts) {
  JsonPath p;
  EXPECT_EQ(p.display(), ".");
  p.segments = {std::size_t{1}};
  EXPECT_EQ(p.display(), "[1]");
  // Names are joined by dots, an index attaches directly to what precedes it, and an unnamed
  // segment prints as a question mark.
  p.segments = {std::string("input"), std::size_t{2}, std::string("x"), JsonPathUnnamed{}};
  EXPECT_EQ(p.display(), "input[2].x.?");
  // A key that could not be read is unnamed.
  auto v = read_json(R"({"a": {"\q": 1}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().path.display(), "a.?");
}

// The buffered object is sorted, so "a" is delivered first although the text has "b" first.
TEST(JsonValueSourcePull, SameInterfaceOverABufferedValue) {
  auto v = read_json(R"({"b": [1, "x"], "a": null})");
  ASSERT_TRUE(v);
  // An arbitrary location, unrelated to the text above, so the checks below prove that failures
  // carry this one.
  JsonError where{"", 3, 7, JsonPath{{std::string("observation")}}};
  JsonValueSource s(*v, where);
  ASSERT_TRUE(s.begin_object());
  EXPECT_EQ(**s.next_key(), "a");
  EXPECT_TRUE(s.read_null());
  EXPECT_EQ(**s.next_key(), "b");
  ASSERT_TRUE(s.begin_array());
  ASSERT_TRUE(*s.next_element());
  EXPECT_EQ(s.read_number()->u, 1u);
  ASSERT_TRUE(*s.next_element());
  auto bad = read_bool_expecting(s, "a boolean");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(bad.error().line, 3u);
  EXPECT_EQ(bad.error().column, 7u);
  EXPECT_EQ(bad.error().path.display(), "observation");
  // The mismatched string was consumed by its description, so the array is now over and the walk
  // can go on after a failure.
  EXPECT_FALSE(*s.next_element());
  EXPECT_FALSE(s.next_key()->has_value());
}

}  // namespace json_reader_test
}  // namespace tavrel::base
