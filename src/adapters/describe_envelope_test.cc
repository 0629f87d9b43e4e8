/*
 * Pins the exact bytes and error texts that `build_describe_envelope` returns. Most tests go
 * through `build`, which folds success and failure into one string, so a table row or a timestamp
 * sample needs a single comparison. Some inputs are wrong in two ways at once, and the message
 * that comes back then shows which check ran first.
 */
#include "adapters/describe_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "adapters/spec_numbers.h"

namespace tavrel::adapters {
namespace describe_envelope_test {

// Failures get an "error: " prefix, which can't be mistaken for an envelope because those open
// with a brace. The error's `what` is dropped, so a test that cares about the case has to call the
// builder itself.
std::string build(std::string_view kind, std::string_view pieces,
                  std::optional<std::string_view> at = std::nullopt) {
  auto e = build_describe_envelope(kind, pieces, at);
  return e ? *e : "error: " + e.error().message;
}

struct EnvelopeCase {
  const char* kind;
  const char* pieces;
  const char* result;
};

// An absent or null piece is left out, except that env writes `env_spec` and `env_tags` as null
// and model does so for `model_spec`. Pieces come out in a fixed order, while keys inside a piece
// are sorted by byte, so `B` precedes `a` and `é` comes last. A repeated key inside a piece keeps
// its last value (`a` 2, then 5, gives 5), but a repeated piece name is an error. In the array
// form position decides: index 3 is `model_spec`, 5 is `params`, 7 is `runtime`.
const EnvelopeCase kEnvelopes[] = {
    {"env", "{}", R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})"},
    {"model", "{}", R"({"schema_version":1,"kind":"model","model_spec":null})"},
    {"env", R"({"target": null, "model_spec": null})",
     R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})"},
    {"env", R"({"runtime": 1, "variants": [], "params": {}, "env_tags": {"a": 1}, "env_spec": "s", "target": "t"})",
     R"({"schema_version":1,"kind":"env","target":"t","env_spec":"s","env_tags":{"a":1},"params":{},"variants":[],"runtime":1})"},
    {"model", R"({"corners": [1], "model_spec": {"z": null, "a": false}, "target": "t", "env_spec": null})",
     R"({"schema_version":1,"kind":"model","target":"t","model_spec":{"a":false,"z":null},"corners":[1]})"},
    {"env", R"({"params": {"b": 1, "a": [1.50, 2]}})",
     R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null,"params":{"a":[1.5,2],"b":1}})"},
    {"env", R"({"params": {"B": 1, "a": 2, "b": 3, "é": 4, "a": 5}})",
     R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null,"params":{"B":1,"a":5,"b":3,"é":4}})"},
    {"env", R"({"params": [1e2, -0, 0.000001, 1e16, 1.5e-7, 18446744073709551615, -5, "a/\u007f\u001f\n"]})",
     R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null,"params":[100.0,-0.0,1e-6,1e+16,1.5e-7,18446744073709551615,-5,"a/)"
     "\x7f"
     R"(\u001f\n"]})"},
    {"env", R"(["t", "s", null, null, null, {"k": 1}])",
     R"({"schema_version":1,"kind":"env","target":"t","env_spec":"s","env_tags":null,"params":{"k":1}})"},
    {"model", R"([null, null, null, "m", null, null, null, "r"])",
     R"({"schema_version":1,"kind":"model","model_spec":"m","runtime":"r"})"},
    {"env", "[]", R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})"},
    // Failures, in the order the builder checks them.
    {"Env", "{}", R"(error: unknown kind "Env"; expected "env" or "model")"},
    {"", "{", R"(error: unknown kind ""; expected "env" or "model")"},
    {"env", R"({"model_spec": 1, "corners": 2})", "error: model_spec is not allowed on a Env envelope"},
    {"env", R"({"corners": 2})", "error: corners is not allowed on a Env envelope"},
    {"model", R"({"env_tags": 1})", "error: env_tags is not allowed on a Model envelope"},
    {"model", R"({"env_tags": 1, "env_spec": 2})", "error: env_spec is not allowed on a Model envelope"},
    {"env", R"({"Target": 1})",
     "error: could not parse pieces: unknown field `Target`, expected one of `target`, `env_spec`, `env_tags`, "
     "`model_spec`, `corners`, `params`, `variants`, `runtime` at line 1 column 10"},
    {"env", R"({"extra": 1})",
     "error: could not parse pieces: unknown field `extra`, expected one of `target`, `env_spec`, `env_tags`, "
     "`model_spec`, `corners`, `params`, `variants`, `runtime` at line 1 column 9"},
    {"env", R"({"target": null, "target": 1})",
     "error: could not parse pieces: duplicate field `target` at line 1 column 26"},
    {"env", "[1, 2, 3, 4, 5, 6, 7, 8, 9]", "error: could not parse pieces: trailing characters at line 1 column 25"},
    {"env", "{} x", "error: could not parse pieces: trailing characters at line 1 column 4"},
    {"env", "\"pieces\"",
     "error: could not parse pieces: invalid type: string \"pieces\", expected struct Pieces at line 1 column 8"},
    {"env", "", "error: could not parse pieces: EOF while parsing a value at line 1 column 0"},
    {"model", "{\"params\": [1,]}", "error: could not parse pieces: trailing comma at line 1 column 15"},
};

// Numbers are rewritten as well: `1e2` becomes `100.0`, while 18446744073709551615, the largest
// unsigned 64-bit value, stays an integer. When two pieces are refused, the fixed piece order
// picks the one named: `env_spec` is reported although `env_tags` stands first in the text.
TEST(DescribeEnvelope, CanonicalBytesAndFailures) {
  for (const auto& c : kEnvelopes) {
    EXPECT_EQ(build(c.kind, c.pieces), c.result) << c.kind << " " << c.pieces;
  }
}

TEST(DescribeEnvelope, IdenticalContentGivesIdenticalBytes) {
  // The two texts differ in member order, spacing and number spelling: `1e2` and `100.0` both come
  // out as `100.0`.
  const std::string a = build("env", R"({"params": {"x": 1.0, "y": 1e2, "z": [true]}, "target": "t"})");
  const std::string b = build("env", "{ \"target\" : \"t\",\n \"params\" : {\"z\":[ true ],\"y\":100.0,\"x\":1.00} }");
  EXPECT_EQ(a, b);
  // Integers and floats stay distinct, so `100` and `100.0` count as different content.
  EXPECT_NE(build("env", R"({"params": 100})"), build("env", R"({"params": 100.0})"));
}

TEST(DescribeEnvelope, PiecesNestAtMost127Levels) {
  // The pieces object is the first level.
  auto nested = [](int levels) {
    return "{\"params\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(build("env", nested(127)).rfind("{\"schema_version\"", 0), 0u);
  // The text before the brackets takes 10 columns, so the 127th bracket, which opens level 128,
  // sits at column 137.
  EXPECT_EQ(build("env", nested(128)), "error: could not parse pieces: recursion limit exceeded at line 1 column 137");
}

TEST(DescribeEnvelope, SizeLimitComesFirst) {
  // The text around the filler takes 13 bytes, 11 before and 2 after, which puts the blob exactly
  // on the limit.
  std::string exact = "{\"params\":\"" + std::string(MAX_SPEC_BYTES - 13, 'a') + "\"}";
  ASSERT_EQ(exact.size(), MAX_SPEC_BYTES);
  EXPECT_TRUE(build_describe_envelope("env", exact, std::nullopt).has_value());
  std::string over = exact + " ";
  // Kind and timestamp are wrong here too, so getting `Size` back shows that length is checked
  // before either.
  auto e = build_describe_envelope("Env", over, "bad");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what, EnvelopeErrorCase::Size);
  EXPECT_EQ(e.error().message, "pieces blob is 4194305 bytes, over the 4194304-byte limit");
}

TEST(DescribeEnvelope, TimestampShape) {
  // Month 13, day 40 and hour 25 pass because only the positions of digits and separators count.
  const char* passing[] = {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.123+02:00", "2024-13-40T25:61:61Z",
                           "2024-01-02T03:04:05-11:30", "2024-01-02T03:04:05.000000000000000000000000000000000Z"};
  for (const char* t : passing) {
    EXPECT_EQ(build("model", "{}", t), std::string(R"({"schema_version":1,"kind":"model","generated_at":")") + t +
                                           R"(","model_spec":null})")
        << t;
  }
  // The last sample has a well-formed fraction and zone and fails only because it runs past 64
  // bytes.
  const char* failing[] = {"2024-01-02 03:04:05Z",    "2024-01-02t03:04:05z",  "2024-01-02T03:04:05",
                           "2024-01-02T03:04:05.Z",   "2024-01-02T03:04:05+0200", "",
                           "2024-01-02T03:04:05Zx",   "2024-01-02T03:04:05+02:00 ",
                           "2024-01-02T03:04:05.0000000000000000000000000000000000000000000000Z"};
  for (const char* t : failing) {
    EXPECT_EQ(build("env", "{", t), "error: generated_at must be an RFC-3339 timestamp, got " +
                                        std::string("\"") + t + "\"")
        << t;
  }
  // A quoted timestamp shows its escapes; the timestamp comes before the pieces.
  EXPECT_EQ(build("env", "{", "2024\n"), "error: generated_at must be an RFC-3339 timestamp, got \"2024\\n\"");
}

}  // namespace describe_envelope_test
}  // namespace tavrel::adapters
