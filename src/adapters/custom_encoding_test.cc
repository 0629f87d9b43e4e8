/*
 * Checks the encoding and fit decoders by round trip: each case decodes a JSON text, writes the
 * result back and compares it with the canonical text or the error message. The round helper does
 * this for every test but the last, picking the decoder and writer pair by Side and the source by
 * a flag, either the streaming reader or a parsed tree. The last test checks the table of names
 * and widths directly.
 */
#include "adapters/custom_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_value_source.h"

namespace tavrel::adapters {
namespace custom_encoding_test {

// Selects which decoder and writer pair round uses; a new side needs a branch in its switch.
enum class Side { Observation, ModelInput, Action, Fit };

// Decodes `text` as the "encoding" member of `side` and writes it back, or
// gives the failure's message.
std::string round(Side side, std::string_view text, bool buffered = false) {
  base::JsonReader reader(text);
  // Declared outside the if below because src points into tree until the switch has finished, and
  // held must outlive tree.
  std::optional<base::JsonValue> held;
  std::optional<base::JsonValueSource> tree;
  base::JsonSource* src = &reader;
  if (buffered) {
    // The text must be valid JSON on this path, since the parse result is dereferenced directly.
    // Malformed input belongs to the streaming path.
    held = *base::read_json(text);
    tree.emplace(*held, base::JsonError{});
    src = &*tree;
  }
  base::JsonWriter w;
  // Keeps only the message, so expected texts carry no path, line or column. The prefix separates
  // a failure from written JSON, which cannot start with a bare word like "error".
  auto fail = [](const base::JsonError& e) { return "error: " + e.message; };
  // Each branch returns on failure before touching the writer, so w holds one whole value when the
  // switch is left by break.
  switch (side) {
    case Side::Observation: {
      auto p = decode_encoding_preference(*src);
      if (!p) return fail(p.error());
      write_encoding_preference(w, *p);
      break;
    }
    case Side::ModelInput: {
      auto s = decode_encoding_spec(*src);
      if (!s) return fail(s.error());
      write_encoding_spec(w, *s);
      break;
    }
    case Side::Action: {
      auto e = decode_actuator_encoding(*src);
      if (!e) return fail(e.error());
      write_actuator_encoding(w, *e);
      break;
    }
    case Side::Fit: {
      auto f = decode_fit_preference(*src);
      if (!f) return fail(f.error());
      write_fit_preference(w, *f);
      break;
    }
  }
  // Reached only after a successful write.
  return w.take();
}

// One row of the table: the side to decode for, the input JSON, and either the canonical text or
// "error: " with the message.
struct EncodingCase {
  Side side;
  const char* text;
  const char* result;
};

// Rows worth knowing before a change: repeats in a list collapse to the first occurrence, so
// rot6d, quat_wxyz, rot6d gives two names, and a list left with one name is written as a bare
// string. The observation side keeps an unknown name such as "ROT6D" as it is, while the action
// side refuses it. The fit rows share the wording about encoding names with the observation rows.
const EncodingCase kEncodingCases[] = {
    {Side::Observation, R"("rot6d")", R"("rot6d")"},
    {Side::Observation, R"(["rot6d"])", R"("rot6d")"},
    {Side::Observation, R"(["rot6d", "quat_wxyz", "rot6d"])", R"(["rot6d","quat_wxyz"])"},
    {Side::Observation, R"(["rot9d", "rot6d"])", R"(["rot9d","rot6d"])"},
    {Side::Observation, R"("ROT6D")", R"("ROT6D")"},
    {Side::Observation, R"([])", "error: an encoding preference list must name at least one encoding"},
    {Side::Observation, R"(["rot6d", 5])", "error: invalid type: integer `5`, expected a string"},
    {Side::Observation, R"({"base": "rot6d", "to_base": "t"})",
     "error: invalid type: map, expected an encoding name or a non-empty list of encoding names"},
    {Side::Observation, R"(3)",
     "error: invalid type: integer `3`, expected an encoding name or a non-empty list of encoding names"},
    {Side::ModelInput, R"(["quat_xyzw", "euler_xyz"])", R"(["quat_xyzw","euler_xyz"])"},
    {Side::ModelInput, R"({"base": "rot6d", "to_base": "t"})", R"({"base":"rot6d","to_base":"t"})"},
    {Side::ModelInput, R"({"to_base": "t", "from_base": "f", "name": "mine", "base": "axis_angle"})",
     R"({"base":"axis_angle","name":"mine","from_base":"f","to_base":"t"})"},
    {Side::ModelInput, R"({"base": "rot6d", "name": "custom", "from_base": "f", "to_base": null})",
     R"({"base":"rot6d","from_base":"f"})"},
    {Side::ModelInput, R"({"base": {"rot6d": null}, "from_base": "f"})", R"({"base":"rot6d","from_base":"f"})"},
    {Side::ModelInput, R"({"base": {"rot7d": null}, "from_base": "f"})",
     "error: unknown variant `rot7d`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
     "`rot6d_rowmajor`, `euler_xyz`"},
    {Side::ModelInput, R"({"base": "quat_xyzw", "name": "my enc"})",
     "error: custom encoding \"my enc\" needs at least one of from_base (observation side) or to_base "
     "(action side)"},
    {Side::ModelInput, R"({"base": "rot6d", "from_base": null, "to_base": null})",
     "error: custom encoding \"custom\" needs at least one of from_base (observation side) or to_base "
     "(action side)"},
    {Side::ModelInput, R"({"name": "x"})", "error: missing field `base`"},
    {Side::ModelInput, R"({"base": "rot6d", "dim": 3, "to_base": "t"})",
     "error: unknown field `dim`, expected one of `base`, `name`, `from_base`, `to_base`"},
    {Side::ModelInput, R"({"base": "rot6d", "name": null, "to_base": "t"})",
     "error: invalid type: null, expected a string"},
    {Side::ModelInput, R"({"base": "Rot6d", "to_base": "t"})",
     "error: unknown variant `Rot6d`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
     "`rot6d_rowmajor`, `euler_xyz`"},
    {Side::ModelInput, R"(true)",
     "error: invalid type: boolean `true`, expected an encoding name, a list of encoding names, or a "
     "custom-encoding object"},
    {Side::Action, R"("rot6d")", R"("rot6d")"},
    {Side::Action, R"("ROT6D")",
     "error: unknown variant `ROT6D`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
     "`rot6d_rowmajor`, `euler_xyz`"},
    {Side::Action, R"(["rot6d"])", "error: invalid type: sequence, expected enum RotationEncoding"},
    {Side::Action, R"(6)", "error: invalid type: integer `6`, expected enum RotationEncoding"},
    {Side::Action, R"({"base": "quat_wxyz", "to_base": "t"})", R"({"base":"quat_wxyz","to_base":"t"})"},
    {Side::Action, R"({"base": "rot6d", "to_base": "a", "to_base": "b"})", "error: duplicate field `to_base`"},
    {Side::Fit, R"("crop")", R"("crop")"},
    {Side::Fit, R"(["pad", "crop", "pad"])", R"(["pad","crop"])"},
    {Side::Fit, R"(["cover"])", R"("cover")"},
    {Side::Fit, R"([])", "error: an encoding preference list must name at least one encoding"},
    {Side::Fit, R"({})", "error: invalid type: map, expected an encoding name or a non-empty list of encoding names"},
};

TEST(EncodingForms, EachSideDecodesAndWritesBack) {
  for (const auto& c : kEncodingCases) {
    // The input is streamed into the failure output because the loop alone would not tell which
    // row broke.
    EXPECT_EQ(round(c.side, c.text), c.result) << c.text;
  }
}

// The same document fails in the Action row of the table as a duplicate field when read from text.
// In the second check both members are invalid, since a transform cannot be the number 1, so the
// message reveals which one was read first.
TEST(EncodingForms, ABufferedCustomEncodingKeepsTheLaterRepeat) {
  // Inside a model input tree the object was read whole: no duplicate-field
  // failure, the later value wins.
  EXPECT_EQ(round(Side::ModelInput, R"({"base": "rot6d", "to_base": "a", "to_base": "b"})", true),
            R"({"base":"rot6d","to_base":"b"})");
  // Keys arrive in byte order there, so "base" is read first.
  EXPECT_EQ(round(Side::ModelInput, R"({"to_base": 1, "base": "nope"})", true),
            "error: unknown variant `nope`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
            "`rot6d_rowmajor`, `euler_xyz`");
}

TEST(EncodingForms, MissingBaseBeforeTheTransformRule) {
  // This input breaks both rules, having neither a base nor a transform, so the message shows
  // which check runs first.
  EXPECT_EQ(round(Side::Action, R"({"name": "n"})"), "error: missing field `base`");
}

TEST(RotationEncodingTable, NamesAndWidths) {
  // Listed in the order of kRotationEncodings, because the loop pairs the two by index; an
  // encoding added there needs a row here at the same position.
  const std::pair<const char*, std::uint32_t> expected[] = {{"quat_xyzw", 4}, {"quat_wxyz", 4}, {"axis_angle", 3},
                                                            {"rot6d", 6},     {"rot6d_rowmajor", 6}, {"euler_xyz", 3}};
  for (std::size_t i = 0; i < kRotationEncodings.size(); ++i) {
    const RotationEncoding e = kRotationEncodings[i];
    EXPECT_EQ(rotation_encoding_name(e), expected[i].first);
    EXPECT_EQ(rotation_encoding_width(e), expected[i].second);
    // The reverse lookup must return the same enumerator, so name and value convert both ways
    // without loss.
    EXPECT_EQ(rotation_encoding_from_str(expected[i].first), e);
  }
  // Lookup is case-sensitive.
  EXPECT_FALSE(rotation_encoding_from_str("ROT6D"));
  EXPECT_FALSE(rotation_encoding_from_str(""));
}

}  // namespace custom_encoding_test
}  // namespace tavrel::adapters
