#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/float_text.h"
#include "base/json_reader.h"

namespace tavrel::base {
namespace json_writer_test {

struct RewriteCase {
  const char* in;
  const char* out;
};

// Text read, then written canonically.
const RewriteCase kRewrites[] = {
    {"1.50", "1.5"},
    {"1.0", "1.0"},
    {"1e2", "100.0"},
    {"-0", "-0.0"},
    {"0", "0"},
    {"-0.0", "-0.0"},
    {"0.0", "0.0"},
    {"0.00001", "0.00001"},
    {"0.000001", "1e-6"},
    {"1e15", "1000000000000000.0"},
    {"1e16", "1e+16"},
    {"1.5e-7", "1.5e-7"},
    {"-2.5E+20", "-2.5e+20"},
    {"123456789012345678", "123456789012345678"},
    {"18446744073709551616", "1.8446744073709552e+19"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"5e-324", "5e-324"},
    {" [ 1 , { \"b\" : true , \"a\" : null } ] ", "[1,{\"a\":null,\"b\":true}]"},
    {R"("\u0022\\\b\f\n\r\t\u001f\u0001")", R"("\"\\\b\f\n\r\t\u001f\u0001")"},
    {R"("\/ \u007f é")", "\"/ \x7f \xc3\xa9\""},
    {"{}", "{}"},
    {"[]", "[]"},
    {"[[],{}]", "[[],{}]"},
};

TEST(JsonWriterText, CanonicalForms) {
  for (const auto& c : kRewrites) {
    auto v = read_json(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().display();
    EXPECT_EQ(write_json(*v), c.out) << c.in;
  }
}

TEST(JsonWriterText, NonFiniteFloatsAreNull) {
  EXPECT_EQ(write_json(JsonValue::number(std::nan(""))), "null");
  EXPECT_EQ(write_json(JsonValue::number(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(format_float_json(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterText, RecordsChooseTheirKeyOrder) {
  JsonWriter w;
  w.begin_object();
  w.key("type");
  w.string("image");
  w.key("a");
  w.begin_array();
  w.integer(-1);
  w.unsigned_integer(2);
  w.number(0.5);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("z");
  w.null();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"type":"image","a":[-1,2,0.5,{}],"z":null})");
}

// Random values of every kind, nested a few levels, written and read back.
class JsonValueGenerator {
 public:
  explicit JsonValueGenerator(std::uint32_t seed) : rng_(seed) {}

  JsonValue value(int depth) {
    const int kind = pick(depth > 0 ? 8 : 6);
    switch (kind) {
      case 0: return JsonValue();
      case 1: return JsonValue::boolean(pick(2) == 1);
      case 2: return JsonValue::integer(static_cast<std::int64_t>(rng_()) - (1ll << 31) * pick(3));
      case 3: return JsonValue::unsigned_integer((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
      case 4: return JsonValue::number(float_value());
      case 5: return JsonValue::string(text());
      case 6: {
        JsonValue::Array a;
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth - 1));
        return JsonValue::array(std::move(a));
      }
      default: {
        std::vector<JsonMember> m;
        for (int i = pick(4); i > 0; --i) m.push_back({text(), value(depth - 1)});
        return JsonValue::object(std::move(m));
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  double float_value() {
    switch (pick(4)) {
      case 0: return std::bit_cast<double>((static_cast<std::uint64_t>(rng_()) << 32) | rng_());
      case 1: return static_cast<double>(pick(2000)) - 1000.0;
      case 2: return std::ldexp(static_cast<double>(rng_()), pick(120) - 80);
      default: return pick(2) ? -0.0 : 0.0;
    }
  }

  std::string text() {
    static const char* kPieces[] = {"a", "B", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f",
                                    "\xc3\xa9", "\xf0\x9f\x98\x80", "", " ", "type"};
    std::string s;
    for (int i = pick(4); i > 0; --i) s += kPieces[pick(14)];
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonWriterRoundTrip, GeneratedValuesReadBackEqual) {
  JsonValueGenerator gen(20261215);
  for (int i = 0; i < 2000; ++i) {
    JsonValue v = gen.value(4);
    // A random bit pattern may be NaN or infinite, which JSON writes as null.
    const std::string text = write_json(v);
    auto back = read_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    if (text.find("null") == std::string::npos) {
      EXPECT_EQ(*back, v) << text;
    }
    EXPECT_EQ(write_json(*back), text);
  }
}

}  // namespace json_writer_test
}  // namespace tavrel::base
