/*
 * Pins the exact debug text of each non-tensor variant and the agreement between variant index,
 * ValueKind and kind word. Both tests walk a table, so a change of wording or of variant order
 * shows up as a mismatch in one entry.
 */
#include "adapters/adapter_value.h"

#include <gtest/gtest.h>

#include "adapters/testing/tensor_builders.h"

namespace tavrel::adapters {
namespace adapter_value_test {

TEST(AdapterValue, DiagnosticFormNamesTheVariantAndItsPayload) {
  // Inserted as "b" then "a", yet the expected text lists "a" first, because the map iterates in
  // key order.
  ValueMap members;
  members.emplace("b", Value::number(2));
  members.emplace("a", Value::text("x"));
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {Value::number(1.5), "Number(1.5)"},
      {Value::number(1), "Number(1.0)"},
      {Value::number(1e-7), "Number(1e-7)"},
      {Value::text("say \"hi\"\n"), "Text(\"say \\\"hi\\\"\\n\")"},
      {Value::bytes({std::byte{1}, std::byte{255}}), "Bytes([1, 255])"},
      {Value::list({Value::number(-0.0), Value::list({})}), "List([Number(-0.0), List([])])"},
      {Value::map(members), "Map({\"a\": Text(\"x\"), \"b\": Number(2.0)})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_debug_text(c.value), c.text);
  const Value t = Value::tensor(testing::u8_tensor({1, 2}, {2}));
  // Only the opening is compared, since the rest comes from spaces::debug_render.
  EXPECT_TRUE(value_debug_text(t).starts_with("Tensor(Tensor { "));
}

TEST(AdapterValue, KindWordsFollowTheVariantOrder) {
  const Value values[] = {Value::tensor(testing::u8_tensor({1}, {1})), Value::text(""),
                          Value::bytes({}), Value::number(0), Value::list({}), Value::map({})};
  const char* words[] = {"a tensor", "text", "bytes", "a number", "a list", "a map"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(values[i].kind()), i);
    EXPECT_EQ(value_kind_word(values[i].kind()), words[i]);
  }
}

}  // namespace adapter_value_test
}  // namespace tavrel::adapters
