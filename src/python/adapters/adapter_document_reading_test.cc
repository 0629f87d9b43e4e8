/*
 * Checks the exact wording and order of the document reader's failures. The two sample documents
 * are small valid texts that the cases pad, extend or break. A parameterised suite runs one text
 * per case through either parser, and separate tests cover the location trimming, the size limit
 * and the nesting limit.
 */
#include "python/adapters/adapter_document_reading.h"

#include <gtest/gtest.h>

#include <string>

#include "adapters/spec_numbers.h"

namespace tavrel::python {
namespace adapter_document_reading_test {

const std::string kEnvTags = R"({"observation": {"task": {"type": "text", "role": "text/instruction"}},
                                 "action": {"components": []}})";
const std::string kModelSpec = R"({"input": {"type": "text", "role": "text/instruction"},
                                   "output": {"components": []}})";

TEST(AdapterDocumentReading, TrimsOnlyTheFirstLocationTail) {
  EXPECT_EQ(trim_json_error_location("expected value at line 1 column 2"), "expected value");
  EXPECT_EQ(trim_json_error_location("a at line 1 b at line 2"), "a");
  EXPECT_EQ(trim_json_error_location("no position"), "no position");
  // Here the cut falls at position 0, so the whole message goes.
  EXPECT_EQ(trim_json_error_location(" at line 3"), "");
}

TEST(AdapterDocumentReading, SizeLimitIsInclusiveAndCheckedFirst) {
  std::string exact = kEnvTags;
  // Pads the valid document with spaces to exactly the limit. Whitespace after the value is
  // allowed, so only the length is under test.
  exact.resize(adapters::MAX_SPEC_BYTES, ' ');
  EXPECT_TRUE(parse_env_tags_json(exact).has_value());
  // One byte more fails by its size, even though the text is not read at all.
  std::string over = exact + "x";
  // The added "x" would be a trailing-characters error if the text were decoded, so getting the
  // size error proves the size is checked first. 4194304 is 4 * 1024 * 1024.
  EXPECT_EQ(parse_env_tags_json(over).error(),
            "invalid env tags: spec is 4194305 bytes, over the 4194304-byte limit");
  std::string model_over = kModelSpec;
  model_over.resize(adapters::MAX_SPEC_BYTES + 1, '\n');
  EXPECT_EQ(parse_model_spec_json(model_over).error(),
            "invalid model spec: spec is 4194305 bytes, over the 4194304-byte limit");
}

// One text and the start of the error it should give; `model` picks the model spec parser over the
// env tags one.
struct ReadCase {
  const char* name;
  std::string text;
  bool model;
  std::string expected;  // empty: the document is read
};

class AdapterDocumentReadingCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AdapterDocumentReadingCases, WordsEachFailure) {
  const ReadCase& c = GetParam();
  std::string error;
  if (c.model) {
    auto read = parse_model_spec_json(c.text);
    if (!read) error = read.error();
  } else {
    auto read = parse_env_tags_json(c.text);
    if (!read) error = read.error();
  }
  // An expected success is checked through the error staying empty. A case that should fail but is
  // read also leaves it empty, and then the prefix comparison below fails.
  if (c.expected.empty()) {
    EXPECT_EQ(error, "");
  } else {
    // Only the start is compared, so a case can leave out the rest of the decoder's wording.
    EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << error;
    // No JSON position may be left in the text.
    EXPECT_EQ(error.find(" at line "), std::string::npos) << error;
  }
}

// Wraps a valid leaf in `arrays` lists under "observation". With 125 lists plus the root and leaf
// objects the depth is 127, which is read; with 126 it is 128, which is refused.
std::string nested_observation(int arrays) {
  return R"({"action": {"components": []}, "observation": )" + std::string(arrays, '[') +
         R"({"type": "text", "role": "text/instruction"})" + std::string(arrays, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, AdapterDocumentReadingCases,
    ::testing::Values(
        ReadCase{"blank_tail", kEnvTags + " \t\r\n", false, ""},
        ReadCase{"trailing_letter", kModelSpec + " x", true, "invalid model spec: trailing characters"},
        ReadCase{"root_syntax", "tags", false, "invalid env tags: expected ident"},
        ReadCase{"cut_short", "{\"observation\": ", false, "invalid env tags at observation: EOF while parsing a value"},
        ReadCase{"component_path",
                 R"({"observation": {}, "action": {"components": [{"dim": "three"}]}})", false,
                 "invalid env tags at action.components[0]"},
        ReadCase{"model_input_path", R"({"input": {"a": {"type": "state"}}, "output": {"components": []}})", true,
                 "invalid model spec at input: missing field `components`"},
        // The root object and the leaf object count as two of the 127 levels.
        ReadCase{"deepest_nesting", nested_observation(125), false, ""},
        ReadCase{"one_level_deeper", nested_observation(126), false, "invalid env tags at "}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The suite's one_level_deeper case checks only the prefix with its path, so this test pins down
// the reason for the refusal.
TEST(AdapterDocumentReading, TooDeepANestingIsTheReadersRefusal) {
  auto read = parse_env_tags_json(nested_observation(126));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("recursion limit exceeded"), std::string::npos) << read.error();
}

}  // namespace adapter_document_reading_test
}  // namespace tavrel::python
