/*
 * Checks the document decoders and encoders through their public functions, mostly with tables of
 * input and expected result. Three helpers wrap a fragment in a minimal document, decode and
 * encode it, and cut the fragment's canonical text out again, or return the failure message. The
 * document tests add failure locations, dict order and unrecognized leaves. A last test generates
 * random documents and requires that decoding, encoding and decoding again gives an equal record
 * and the same text; it then runs the table inputs through the helpers a second time.
 */
#include "adapters/adapter_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace tavrel::adapters {
namespace adapter_documents_test {

// The written form of {"components": []}. The helpers use its length to cut off the end of a
// document, so it must match the writer's output exactly, including the null clip.
constexpr std::string_view kEmptyAction = R"({"components":[],"clip":null})";

// The canonical text of `input` read as a model input tree, or the failure's
// message.
std::string model_input(const std::string& input) {
  // The input is pasted in as raw text, so a case may hold any JSON value, not only an object. The
  // output side is the smallest one that decodes.
  auto spec = decode_model_spec(R"({"input": )" + input + R"(, "output": {"components": []}})");
  // Only the message is returned; locations are checked separately in FailuresWithTheirLocations.
  if (!spec) return "error: " + spec.error().message;
  const std::string text = encode_model_spec(*spec);
  const std::string head = R"({"input":)";
  const std::string tail = R"(,"output":)" + std::string(kEmptyAction) + "}";
  // The cut below goes by length alone, so both ends are compared first. A change in the frame
  // then shows up here and not as a puzzling difference in the leaf.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The head is 9 characters long and the tail 40, so the result is the text from position 9 on,
  // with 49 characters fewer than the whole.
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// The same for an observation tree.
std::string observation(const std::string& tree) {
  // The observation goes in as raw text next to an empty action side, so a failure comes from the
  // tree under test.
  auto tags = decode_env_tags(R"({"observation": )" + tree + R"(, "action": {"components": []}})");
  if (!tags) return "error: " + tags.error().message;
  const std::string text = encode_env_tags(*tags);
  const std::string head = R"({"observation":)";
  const std::string tail = R"(,"action":)" + std::string(kEmptyAction) + "}";
  // Cuts by length as model_input does, here without comparing the two ends first.
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// The same for an action side.
std::string action(const std::string& side) {
  // The observation is an empty tuple, the shortest tree that decodes. `side` is pasted unchanged,
  // so a case can use the object form, the list form or a value of the wrong type.
  auto tags = decode_env_tags(R"({"observation": [], "action": )" + side + "}");
  if (!tags) return "error: " + tags.error().message;
  const std::string text = encode_env_tags(*tags);
  const std::string head = R"({"observation":[],"action":)";
  // The action is the last member, so only the closing brace of the document, one character,
  // follows it.
  return text.substr(head.size(), text.size() - head.size() - 1);
}

// `out` is the canonical text, or "error: " and the message. The model leaf table also uses two
// shorthands that its test expands.
struct TextCase {
  const char* in;
  const char* out;
};

// The members that an image leaf writes even when the input leaves them out, in writing order. The
// shorthands can only add what comes after "resample"; "channels", for example, is written between
// "layout" and "dtype", so the case that uses it is spelled out.
constexpr const char* kImageDefaults =
    R"("height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":false,"lead_dims":0,"upside_down":false,"resample":"bilinear")";

// Several inputs share one canonical form: a layout of {"chw": null} or {"chw": {}} is written
// "chw", fit ["pad", "crop", "pad"] loses its repeat, a list of one becomes a plain string, and a
// state part with nothing but a role shrinks to that role name. Extra members follow the known
// ones in byte order. The stack cases meet two limits: 65 exceeds the range of stack itself,
// 16777217 already the range of counts.
const TextCase kModelLeaves[] = {
    {R"({"type": "image", "role": "image/wrist"})",
     R"({"type":"image","role":"image/wrist","height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":false,"lead_dims":0,"upside_down":false,"resample":"bilinear"})"},
    {R"({"type": "image", "role": "r", "height": 224, "width": null, "layout": {"chw": null}, "channels": 3,
         "dtype": "float32", "normalize": [0, 255], "lead_dims": 1, "upside_down": true, "resample": "bilinear_aa",
         "allow_upscale": true, "fit": ["pad", "crop", "pad"], "optional": true, "fill": 255, "stack": 64})",
     R"({"type":"image","role":"r","height":224,"width":null,"layout":"chw","channels":3,"dtype":"float32","normalize":[0.0,255.0],"lead_dims":1,"upside_down":true,"resample":"bilinear_aa","allow_upscale":true,"fit":["pad","crop"],"optional":true,"fill":255,"stack":64})"},
    {R"({"type": "image", "role": "r", "layout": {"chw": {}}, "normalize": true, "fit": "crop", "fill": null})",
     R"({"type":"image","role":"r","height":null,"width":null,"layout":"chw","dtype":"uint8","normalize":true,"lead_dims":0,"upside_down":false,"resample":"bilinear","fit":"crop"})"},
    {R"({"type": "image", "role": "r", "fit": ["cover"]})", "fit:\"cover\""},
    {R"({"type": "image", "role": "r", "scale": 2, "x-note": {"b": 1, "a": 2}, "container": "list"})",
     "extra:,\"container\":\"list\",\"scale\":2,\"x-note\":{\"a\":2,\"b\":1}}"},
    {R"({"type": "image", "role": "r", "layout": "HWC"})", "error: unknown variant `HWC`, expected `hwc` or `chw`"},
    {R"({"type": "image", "role": "r", "layout": {}})", "error: invalid value: map, expected map with a single key"},
    {R"({"type": "image", "role": "r", "layout": {"hwc": null, "chw": null}})",
     "error: invalid value: map, expected map with a single key"},
    {R"({"type": "image", "role": "r", "layout": {"chw": 1}})", "error: invalid type: integer `1`, expected unit variant"},
    {R"({"type": "image", "role": "r", "layout": 3})", "error: invalid type: integer `3`, expected string or map"},
    {R"({"type": "image", "role": "r", "stack": 0})", "error: stack must be between 1 and 64, got 0"},
    {R"({"type": "image", "role": "r", "stack": 65})", "error: stack must be between 1 and 64, got 65"},
    {R"({"type": "image", "role": "r", "stack": 16777217})",
     "error: must be a non-negative integer no larger than 16777216, got 16777217"},
    {R"({"type": "image", "role": "r", "fill": 256})", "error: invalid value: integer `256`, expected u8"},
    {R"({"type": "image", "role": "r", "fill": -1})", "error: invalid value: integer `-1`, expected u8"},
    // Keys of a leaf inside a tree arrive in byte order: fill before role and stack.
    {R"({"type": "image", "stack": 0, "fill": 256, "role": "r"})", "error: invalid value: integer `256`, expected u8"},
    {R"({"type": "image", "role": "r", "normalize": [1, 0]})",
     "error: range [min, max] must have min <= max, got [1, 0]"},
    {R"({"type": "image", "role": "r", "normalize": [0, 1, 2]})",
     "error: range must be a pair of numbers [min, max], got 3"},
    {R"({"type": "image", "role": "r", "normalize": "true"})",
     "error: invalid type: string \"true\", expected a bool or a normalize range [min, max]"},
    {R"({"type": "image", "role": "r", "fit": []})",
     "error: an encoding preference list must name at least one encoding"},
    {R"({"type": "image", "role": "r", "upside_down": null})", "error: invalid type: null, expected a boolean"},
    {R"({"type": "image", "role": "r", "height": 2.0})", "error: must be a non-negative integer, got 2"},
    {R"({"type": "image"})", "error: missing field `role`"},
    {R"({"type": "state", "components": ["proprio/joint_pos", {"role": "proprio/gripper", "dim": 1}]})",
     R"({"type":"state","components":["proprio/joint_pos",{"role":"proprio/gripper","dim":1}],"dtype":"float32"})"},
    {R"({"type": "state", "components": [{"role": "proprio/joint_pos"}, {"role": "proprio/joint_pos", "optional": false}],
         "container": "list", "pad_to": 8, "reshape": [-1, 2]})",
     R"({"type":"state","components":["proprio/joint_pos","proprio/joint_pos"],"pad_to":8,"dtype":"float32","reshape":[-1,2],"container":"list"})"},
    {R"({"type": "state", "components": [{"optional": true, "range": [-1, 1], "index": 2, "encoding": ["rot6d"],
         "role": "p"}], "container": "array"})",
     R"({"type":"state","components":[{"role":"p","encoding":"rot6d","index":2,"range":[-1.0,1.0],"optional":true}],"dtype":"float32"})"},
    {R"({"type": "state", "components": [{"role": "p", "encoding": {"base": "rot6d", "from_base": "m:f"}}]})",
     R"({"type":"state","components":[{"role":"p","encoding":{"base":"rot6d","from_base":"m:f"}}],"dtype":"float32"})"},
    {R"({"type": "state", "components": []})", "error: a state input needs at least one component"},
    {R"({"type": "state", "components": {}})", "error: invalid type: map, expected a sequence"},
    {R"({"type": "state"})", "error: missing field `components`"},
    {R"({"type": "state", "components": [{"role": "proprio/eef_rot", "dim": 3, "index": 0}]})",
     "error: state part \"proprio/eef_rot\" sets both dim and index; index selects one element and dim truncates to "
     "the leading N -- set one, not both"},
    {R"({"type": "state", "components": [{"role": "p", "scale": 2}]})",
     "error: unknown field `scale`, expected one of `role`, `encoding`, `dim`, `index`, `range`, `optional`"},
    {R"({"type": "state", "components": [3]})",
     "error: invalid type: integer `3`, expected a role name (string) or a state-part object"},
    {R"({"type": "state", "components": [{"dim": 1}]})", "error: missing field `role`"},
    {R"({"type": "state", "components": ["p"], "reshape": [-1, -1]})",
     "error: reshape allows at most one -1 (infer) dimension"},
    {R"({"type": "text", "role": "text/instruction"})",
     R"({"type":"text","role":"text/instruction","container":"str","fill":null})"},
    {R"({"type": "text", "role": "t", "container": "list", "fill": "pick"})",
     R"({"type":"text","role":"t","container":"list","fill":"pick"})"},
    {R"({"type": "text", "role": "t", "container": "array"})", "error: unknown variant `array`, expected `str` or `list`"},
    {R"({"type": "custom", "transform": "pkg.mod:fn", "size": 4})",
     R"({"type":"custom","transform":"pkg.mod:fn","size":4})"},
    {R"({"type": "custom"})", "error: missing field `transform`"},
    {R"({"type": "custom", "transform": 1})", "error: invalid type: integer `1`, expected a string"},
};

// The first case writes its defaults out in full, which ties the text used by the shorthands to a
// literal result.
TEST(ModelInputLeaves, CanonicalTextOrMessage) {
  for (const auto& c : kModelLeaves) {
    // The result is built before the shorthand is expanded, so the expansion affects only the
    // expected side.
    const std::string got = model_input(c.in);
    std::string expected = c.out;
    // Shorthands: a default image leaf with one member added at its place.
    if (expected.starts_with("fit:")) {
      // substr(4) drops "fit:", so the entry fit:"cover" expects the default leaf ending in
      // ,"fit":"cover"}. The braces and the comma are added here.
      expected = R"({"type":"image","role":"r",)" + std::string(kImageDefaults) + ",\"fit\":" + expected.substr(4) + "}";
    } else if (expected.starts_with("extra:")) {
      // substr(6) drops "extra:". Such an entry brings its own leading comma and closing brace, so
      // nothing is added after it.
      expected = R"({"type":"image","role":"r",)" + std::string(kImageDefaults) + expected.substr(6);
    }
    // The input is printed on failure, since the expected text alone may not show which case it
    // was.
    EXPECT_EQ(got, expected) << c.in;
  }
}

// State tags and split fields write encoding and range even when null. A split field may also be a
// list [role, dim, encoding, range] whose last two may be missing; both [] and a list with a role
// alone fail with length 1, the position of dim. Rules apply at different times: a dim of 0 is
// refused before the next field is read, so it wins over a later wrong type, and also over a role
// repeated in earlier fields.
const TextCase kObservationTags[] = {
    {R"({"type": "image", "role": "image/primary"})",
     R"({"type":"image","role":"image/primary","layout":"hwc","upside_down":false})"},
    {R"({"type": "state", "role": "proprio/joint_pos"})",
     R"({"type":"state","role":"proprio/joint_pos","encoding":null,"range":null})"},
    {R"({"type": "state", "role": "proprio/eef_rot", "encoding": ["rot9d", "rot6d"], "range": [-1, 1], "dim": 7})",
     R"({"type":"state","role":"proprio/eef_rot","encoding":["rot9d","rot6d"],"range":[-1.0,1.0],"dim":7})"},
    {R"({"type": "state", "role": "r", "encoding": {"base": "rot6d", "to_base": "t"}})",
     "error: invalid type: map, expected an encoding name or a non-empty list of encoding names"},
    {R"({"type": "state", "role": "r", "encoding": []})",
     "error: an encoding preference list must name at least one encoding"},
    {R"({"type": "text", "role": "text/instruction"})", R"({"type":"text","role":"text/instruction"})"},
    {R"({"type": "split", "fields": [{"role": "proprio/eef_pos", "dim": 3}, {"dim": 1}, ["proprio/gripper", 1]]})",
     R"({"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"encoding":null,"range":null},{"role":null,"dim":1,"encoding":null,"range":null},{"role":"proprio/gripper","dim":1,"encoding":null,"range":null}]})"},
    {R"({"type": "split", "fields": [["r", 6, "rot6d", [-1, 1]], [null, 2]]})",
     R"({"type":"split","fields":[{"role":"r","dim":6,"encoding":"rot6d","range":[-1.0,1.0]},{"role":null,"dim":2,"encoding":null,"range":null}]})"},
    {R"({"type": "split", "fields": [{"dim": 2}, {"dim": 2}]})",
     R"({"type":"split","fields":[{"role":null,"dim":2,"encoding":null,"range":null},{"role":null,"dim":2,"encoding":null,"range":null}]})"},
    {R"({"type": "split", "fields": []})", "error: a state layout needs at least one field"},
    {R"({"type": "split", "fields": [{"role": "proprio/gripper", "dim": 1}, {"role": "proprio/gripper", "dim": 1}]})",
     "error: a state layout declares role \"proprio/gripper\" more than once"},
    {R"({"type": "split", "fields": [{"dim": 0}]})", "error: state field dim must be >= 1, got 0"},
    {R"({"type": "split", "fields": [{"dim": 2, "range": [0, 1]}]})",
     "error: a role-less field (a skip) cannot carry an encoding or range"},
    {R"({"type": "split", "fields": [{"role": null, "dim": 2, "encoding": "quat_xyzw"}]})",
     "error: a role-less field (a skip) cannot carry an encoding or range"},
    {R"({"type": "split", "fields": [{"dim": 0}, {"dim": "hwc"}]})", "error: state field dim must be >= 1, got 0"},
    {R"({"type": "split", "fields": [{"role": "proprio/gripper", "dim": 1}, {"role": "proprio/gripper", "dim": 1}, {"dim": 0}]})",
     "error: state field dim must be >= 1, got 0"},
    {R"({"type": "split", "fields": [{"dim": 1, "scale": 2}]})",
     "error: unknown field `scale`, expected one of `role`, `dim`, `encoding`, `range`"},
    {R"({"type": "split", "role": "r", "fields": [{"dim": 1}]})", "error: unknown field `role`, expected `fields`"},
    {R"({"type": "split", "fields": [[]]})", "error: invalid length 1, expected struct FieldWire with 4 elements"},
    {R"({"type": "split", "fields": [["proprio/gripper"]]})",
     "error: invalid length 1, expected struct FieldWire with 4 elements"},
    {R"({"type": "split", "fields": [["r", 1, null, null, 5]]})",
     "error: invalid length 5, expected 4 elements in sequence"},
    {R"({"type": "split", "fields": [{"role": "r"}]})", "error: missing field `dim`"},
    {R"({"type": "split", "fields": [{"role": "r", "dim": null}]})",
     "error: invalid type: null, expected a non-negative integer"},
    {R"({"type": "split", "fields": ["r"]})", "error: invalid type: string \"r\", expected struct FieldWire"},
    {R"({"type": "split"})", "error: missing field `fields`"},
};

// Results are compared as they stand; this table has no shorthands.
TEST(ObservationTags, CanonicalTextOrMessage) {
  for (const auto& c : kObservationTags) {
    EXPECT_EQ(observation(c.in), c.out) << c.in;
  }
}

// A fill of -0.0 is written as no fill, and a null scale or a false clip leaves no trace. An
// unknown member such as "note" is kept in a component but refused in the side itself. Two cases
// hold the same role twice: with no fill the repeat is reported, while a fill of 0.5 on the first
// component is reported before the repeat is reached. An encoding must be a single one here; the
// list that a state tag accepts is a type error.
const TextCase kActionSides[] = {
    {R"({"components": [{"dim": 2}]})",
     R"({"components":[{"dim":2,"encoding":null,"range":null,"binary":false}],"clip":null})"},
    {R"({"components": [{"role": "action/gripper", "dim": 1, "binary": true}]})",
     R"({"components":[{"role":"action/gripper","dim":1,"encoding":null,"range":null,"binary":true}],"clip":null})"},
    {R"({"clip": [-1, 1], "components": [{"note": "gripper command", "fill": 0.5, "scale": null, "clip": false,
         "dim": 1}, {"dim": 3, "fill": -0.0}]})",
     R"({"components":[{"dim":1,"encoding":null,"range":null,"binary":false,"fill":0.5,"note":"gripper command"},{"dim":3,"encoding":null,"range":null,"binary":false}],"clip":[-1.0,1.0]})"},
    {R"({"components": [{"role": "a", "dim": 6, "encoding": "rot6d", "range": [0, 2], "scale": 2, "invert": true,
         "threshold": 0.5, "clip": true, "optional": true, "fill": 1}]})",
     R"({"components":[{"role":"a","dim":6,"encoding":"rot6d","range":[0.0,2.0],"binary":false,"scale":2.0,"invert":true,"threshold":0.5,"clip":true,"fill":1.0,"optional":true}],"clip":null})"},
    {R"({"components": [{"role": "action/gripper", "dim": 1, "fill": 0.5, "optional": true}]})",
     R"({"components":[{"role":"action/gripper","dim":1,"encoding":null,"range":null,"binary":false,"fill":0.5,"optional":true}],"clip":null})"},
    {R"([[{"dim": 1}]])", R"({"components":[{"dim":1,"encoding":null,"range":null,"binary":false}],"clip":null})"},
    {R"([[], [0, 1]])", R"({"components":[],"clip":[0.0,1.0]})"},
    {R"([])", "error: invalid length 0, expected struct ActionWire with 2 elements"},
    {R"([[], null, 1])", "error: trailing characters"},
    {R"({"components": [{"dim": 1, "clip": true}]})",
     "error: a role-less (opaque) actuator carries only dim and fill; drop "
     "encoding/range/scale/invert/threshold/binary/clip/optional (an opaque actuator is already always filled)"},
    {R"({"components": [{"role": "action/gripper", "dim": 1}, {"role": "action/gripper", "dim": 1}]})",
     "error: an action layout declares role \"action/gripper\" more than once"},
    {R"({"components": [{"role": "action/gripper", "dim": 1, "fill": 0.5}]})",
     "error: actuator \"action/gripper\": fill applies only to a role-less (opaque) or optional actuator; a roled, "
     "non-optional actuator takes its values from the model"},
    {R"({"components": [{"role": "action/gripper", "dim": 1, "fill": 0.5}, {"role": "action/gripper", "dim": 1}]})",
     "error: actuator \"action/gripper\": fill applies only to a role-less (opaque) or optional actuator; a roled, "
     "non-optional actuator takes its values from the model"},
    {R"({"components": [{"role": "a", "role": "a", "dim": 1}]})", "error: duplicate field `role`"},
    {R"({"clip": [0, 1]})", "error: missing field `components`"},
    {R"({"components": [], "scale": 2})", "error: unknown field `scale`, expected `components` or `clip`"},
    {R"({"components": [], "clip": [1, 0]})", "error: range [min, max] must have min <= max, got [1, 0]"},
    {R"({"components": [], "components": []})", "error: duplicate field `components`"},
    {R"({"components": [{"role": "a"}]})", "error: missing field `dim`"},
    {R"({"components": [{"dim": 1, "binary": null}]})", "error: invalid type: null, expected a boolean"},
    {R"({"components": [{"dim": 1, "fill": null}]})", "error: invalid type: null, expected f64"},
    {R"({"components": [{"dim": 1, "scale": "2"}]})", "error: invalid type: string \"2\", expected a number"},
    {R"({"components": [{"role": "a", "dim": 3, "encoding": ["rot6d"]}]})",
     "error: invalid type: sequence, expected enum RotationEncoding"},
    {R"({"components": [{"role": "a", "dim": 3, "encoding": "ROT6D"}]})",
     "error: unknown variant `ROT6D`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, "
     "`rot6d_rowmajor`, `euler_xyz`"},
    {R"({"components": [5]})", "error: invalid type: integer `5`, expected struct Actuator"},
    {R"({"components": 5})", "error: invalid type: integer `5`, expected a sequence"},
    {R"("side")", "error: invalid type: string \"side\", expected struct ActionWire"},
};

// Both successes and failures go through action(), so a case covers the reader, the side checks
// and the writer together.
TEST(ActionComponents, CanonicalTextOrMessage) {
  for (const auto& c : kActionSides) {
    EXPECT_EQ(action(c.in), c.out) << c.in;
  }
}

// JSON text cannot give a non-finite fill (the reader refuses numbers beyond
// a double); a side built in code still meets the check first.
TEST(ActionComponents, NonFiniteFillComesFirst) {
  Actuator opaque;
  opaque.dim = 1;
  opaque.fill = std::numeric_limits<double>::infinity();
  // With clip set, this component breaks the opaque rule as well. Expecting the message about fill
  // shows which test runs first.
  opaque.clip = true;
  EXPECT_EQ(check_action_side({opaque}).error(), "actuator None fill must be finite");
  // The copy keeps clip, which a component with a role may carry.
  Actuator roled = opaque;
  roled.role = "action/gripper";
  // NaN differs from 0.0 in a comparison and the component is not optional, so the last fill rule
  // would refuse it too. The expected message shows that the finite test came before it.
  roled.fill = std::nan("");
  EXPECT_EQ(check_action_side({roled}).error(), "actuator Some(\"action/gripper\") fill must be finite");
}

// `env` picks the decoder: true for decode_env_tags, false for decode_model_spec. `location` is
// compared with the displayed form, in which "." is the top level.
struct DocumentCase {
  bool env;
  const char* text;
  const char* message;
  const char* location;
};

// Locations depend on how far the text was read element by element. A fault anywhere inside a tree
// object is located at that object, as with "observation" for a leaf two dicts down, while array
// elements add an index, as in "observation[1]". In [[], {"x": "s"}] the bad string is reported at
// input[1], the object around it. Action sides are read member by member and reach
// action.components[0].dim. Broken JSON is found while the text itself is read, so its exact
// place, observation.a[1], is given even inside an object.
const DocumentCase kDocumentFailures[] = {
    {true, R"({"observation": {"a": {"b": {"type": "image"}}}, "action": {"components": []}})",
     "missing field `role`", "observation"},
    {true, R"({"observation": [{"type": "text", "role": "t"}, {"type": "text"}], "action": {"components": []}})",
     "missing field `role`", "observation[1]"},
    {true, R"({"observation": {}, "action": {"components": [{"dim": -1}]}})",
     "must be a non-negative integer, got -1", "action.components[0].dim"},
    {true, R"({"observation": {}, "action": {"components": []}, "x": 1})",
     "unknown field `x`, expected `observation` or `action`", "."},
    {true, R"({"observation": {}, "observation": {}, "action": {"components": []}})", "duplicate field `observation`",
     "."},
    {true, R"({})", "missing field `observation`", "."},
    {true, R"({"observation": {}})", "missing field `action`", "."},
    {false, R"({"output": {"components": []}})", "missing field `input`", "."},
    {true, R"([{}])", "invalid length 1, expected struct EnvTags with 2 elements", "."},
    {false, R"([])", "invalid length 0, expected struct ModelSpec with 2 elements", "."},
    {true, R"([{}, {"components": []}, 3])", "trailing characters", "[2]"},
    {true, R"(5)", "invalid type: integer `5`, expected struct EnvTags", "."},
    {true, R"({"observation": {"type": {}}, "action": {"components": []}})",
     "the reserved key \"type\" may not name a dict child (observation tree)", "observation"},
    {false, R"({"input": {"type": null, "role": "x"}, "output": {"components": []}})",
     "the reserved key \"type\" may not name a dict child (model input tree)", "input"},
    {true, R"({"observation": {"cam": {"type": 3}}, "action": {"components": []}})",
     "the reserved key \"type\" may not name a dict child (observation tree)", "observation"},
    {true, R"({"observation": {"b": {"type": "image"}, "a": {"type": "text"}}, "action": {"components": []}})",
     "missing field `role`", "observation"},
    {true, R"({"observation": {"b": 1, "a": {"type": "state"}}, "action": {"components": []}})",
     "missing field `role`", "observation"},
    {true, R"({"observation": 5, "action": {"components": []}})",
     "invalid type: integer `5`, expected a observation leaf, a dict of nodes, or a tuple (array) of nodes",
     "observation"},
    {false, R"({"input": [1, {"x": "s"}], "output": {"components": []}})",
     "invalid type: integer `1`, expected a model input leaf, a dict of nodes, or a tuple (array) of nodes",
     "input[0]"},
    {false, R"({"input": [[], {"x": "s"}], "output": {"components": []}})",
     "invalid type: string \"s\", expected a model input leaf, a dict of nodes, or a tuple (array) of nodes",
     "input[1]"},
    {true, R"({"observation": {"a": [1, }}, "action": {"components": []}})", "expected value", "observation.a[1]"},
    {true, R"({"observation": {}, "action": {"components": []}} x)", "trailing characters", "."},
};

// Runs both decoders over one table, comparing message and location separately so that a failed
// case shows which of the two is off.
TEST(AdapterDocuments, FailuresWithTheirLocations) {
  for (const auto& c : kDocumentFailures) {
    // The decoders return different expected types but share the error type, so the error is moved
    // out of the branches and compared once.
    std::optional<DecodeError> e;
    if (c.env) {
      auto d = decode_env_tags(c.text);
      // Must stop the test: error() may not be called on an expected that holds a value.
      ASSERT_FALSE(d) << c.text;
      e = d.error();
    } else {
      auto d = decode_model_spec(c.text);
      // The same guard for the other decoder; the case text tells which document was wrongly
      // accepted.
      ASSERT_FALSE(d) << c.text;
      e = d.error();
    }
    // The dereference is valid because each branch has either set `e` or left the test.
    EXPECT_EQ(e->message, c.message) << c.text;
    EXPECT_EQ(e->location.display(), c.location) << c.text;
  }
}

// Covers what the tables do not: the order and repeats of dict members, empty containers, and the
// stored fields of unrecognized leaves.
TEST(AdapterDocuments, TreesAndUnrecognizedLeaves) {
  // A dict given b then a is written a first; a repeated name inside a tree
  // keeps its later value.
  EXPECT_EQ(observation(R"({"b": {"type": "text", "role": "b"}, "a": {"type": "text", "role": "x"},
                              "a": {"type": "text", "role": "a"}})"),
            R"({"a":{"type":"text","role":"a"},"b":{"type":"text","role":"b"}})");
  // Without a "type" member, an empty object is a dict with no children, not a leaf. The next line
  // does the same for a tuple.
  EXPECT_EQ(observation("{}"), "{}");
  EXPECT_EQ(observation("[]"), "[]");
  // An unknown kind keeps its members but not its spelling: the keys come out in byte order, and
  // 1.50 is written as 1.5.
  EXPECT_EQ(observation(R"({"type": "depth", "role": "r", "z": [1.50]})"), R"({"role":"r","type":"depth","z":[1.5]})");
  // The capital letter alone makes the kind unknown, so no image defaults are added.
  EXPECT_EQ(model_input(R"({"type": "Image", "role": "r"})"), R"({"role":"r","type":"Image"})");

  // "custom" is a model input kind, so on the observation side it is an unrecognized leaf whose
  // role is kept. The second leaf has a number as its role.
  auto tags = decode_env_tags(R"({"observation": {"p": {"type": "custom", "role": "image/primary"},
                                                  "q": {"type": "", "role": 5}},
                                  "action": {"components": []}})");
  ASSERT_TRUE(tags) << tags.error().message;
  // Relies on the root being a dict, because dict() returns null for the other node types.
  const auto& dict = *tags->observation.dict();
  // Must hold before the entries are indexed below. "p" is entry 0 and "q" entry 1, as in byte
  // order.
  ASSERT_EQ(dict.size(), 2u);
  const auto& p = std::get<UnrecognizedObsLeaf>(*dict[0].node.leaf());
  EXPECT_EQ(p.kind, "custom");
  EXPECT_EQ(p.role, "image/primary");
  const auto& q = std::get<UnrecognizedObsLeaf>(*dict[1].node.leaf());
  EXPECT_EQ(q.kind, "");
  // The number 5 is not taken as a role, yet the leaf as a whole still decodes.
  EXPECT_FALSE(q.role.has_value());

  // Uses the array form of the document and of the output side. An observation would refuse a
  // split without fields; a model input does not know the kind, so its members are not checked.
  auto spec = decode_model_spec(R"([{"type": "split", "fields": []}, [[]]])");
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_EQ(std::get<Unrecognized>(*spec->input.leaf()).kind, "split");

  // A single leaf at the root.
  auto root = decode_env_tags(R"({"observation": {"type": "text", "role": "t"}, "action": [[]]})");
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(root);
  ASSERT_NE(root->observation.leaf(), nullptr);
}

// Builds random observation and model input trees of every leaf kind as
// text, for the round trip.
class TreeTextGenerator {
 public:
  // The engine yields the same number sequence for the same seed, so a failing run can be
  // repeated.
  explicit TreeTextGenerator(std::uint32_t seed) : rng_(seed) {}

  // Picks 0 for a leaf, 1 for a dict and 2 for a tuple. At depth 0 a leaf is forced, which ends
  // the recursion: a call with depth 3 nests at most three containers around a leaf.
  std::string node(bool obs, int depth) {
    const int pick = depth <= 0 ? 0 : static_cast<int>(rng_() % 3);
    if (pick == 0) return obs ? obs_leaf() : model_leaf();
    std::string out = pick == 1 ? "{" : "[";
    // Zero, one or two children, so empty dicts and tuples occur as well.
    const int n = static_cast<int>(rng_() % 3);
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      // Two children may draw the same name from k0 to k4. Such a text still decodes, keeping the
      // later value, which is one reason why the round trip does not compare its output with the
      // input.
      if (pick == 1) out += "\"k" + std::to_string(rng_() % 5) + "\": ";
      out += node(obs, depth - 1);
    }
    return out + (pick == 1 ? "}" : "]");
  }

  // Each generated side must pass the side checks, since the round trip asserts that decoding
  // succeeds.
  std::string side() {
    // The first two entries have no role, the other three have different ones; the choice of
    // components below depends on this order. Spellings such as 1e2 and a member order unlike the
    // writer's make the canonical text differ from the input.
    static const char* kComponents[] = {
        R"({"dim": 2})", R"({"dim": 1, "fill": -0.25, "x-n": {"b": [1e2]}})",
        R"({"role": "action/gripper", "dim": 1, "binary": true, "range": [0, 1]})",
        R"({"role": "action/delta_eef_rot", "dim": 4, "encoding": {"to_base": "m:t", "base": "quat_wxyz"}})",
        R"({"role": "action/joint_pos", "dim": 7, "scale": 0.5, "threshold": 1e-7, "invert": true, "clip": true,
            "optional": true, "fill": 3})"};
    std::string out = R"({"components": [)";
    const int n = static_cast<int>(rng_() % 3);
    // The first component may be any of the five, the second only one of the two without a role.
    // Roleless components may repeat, so no role can occur twice in a side.
    for (int i = 0; i < n; ++i) out += std::string(i ? ", " : "") + kComponents[i == 0 ? rng_() % 5 : rng_() % 2];
    // The clip member is added for odd draws and left out for even ones, so both the range and the
    // null form are written.
    return out + (rng_() % 2 ? R"(], "clip": [-1.5, 1.5]})" : "]}");
  }

 private:
  std::string obs_leaf() {
    // Each entry has to decode, including the last, whose kind is unknown and whose role is a
    // number. The split entry mixes list and object fields, and values such as 1e16 and 0.000001
    // test how numbers are written and read back.
    static const char* kLeaves[] = {
        R"({"type": "image", "role": "image/primary", "layout": "chw", "upside_down": true, "x-a": null})",
        R"({"type": "state", "role": "proprio/eef_rot", "encoding": ["quat_wxyz", "rot9d"], "range": [-3.5, 1e16]})",
        R"({"type": "text", "role": "text/instruction", "note": "é\n"})",
        R"({"type": "split", "fields": [["proprio/eef_pos", 3], {"dim": 2}, {"role": "g", "dim": 1, "range": [0, 0.04]}]})",
        R"({"type": "depth", "role": 5, "b": {"z": 1, "a": [true, 0.000001]}})"};
    // The 5 is the length of the table and must change with it, or an added leaf would never be
    // drawn.
    return kLeaves[rng_() % 5];
  }

  std::string model_leaf() {
    // Covers the four known kinds once each. The split entry is an unrecognized leaf on this side
    // and has to survive as a plain object, even with no fields.
    static const char* kLeaves[] = {
        R"({"type": "image", "role": "image/wrist", "height": 96, "width": 128, "normalize": [-1, 1], "fit": ["pad", "x"],
            "stack": 4, "fill": 7, "optional": true, "allow_upscale": true, "channels": 3, "lead_dims": 1})",
        R"({"type": "state", "components": ["proprio/joint_pos", {"role": "proprio/eef_rot", "encoding":
            {"base": "rot6d", "name": "n\"q", "from_base": "m:f"}, "dim": 6, "range": [0, 1]}], "pad_to": 32,
            "reshape": [-1, 4], "container": "list", "x-y": 1})",
        R"({"type": "text", "role": "text/instruction", "fill": "do it"})",
        R"({"type": "custom", "transform": "pkg:fn", "size": [4, 4]})",
        R"({"type": "split", "fields": []})"};
    // As in obs_leaf, the 5 must equal the number of entries.
    return kLeaves[rng_() % 5];
  }

  // Each draw moves the engine on, so adding or removing one changes all texts generated after it.
  std::mt19937 rng_;
};

// The generated text is not compared with the output, because it may use spaces, short forms and
// another member order. What must agree are the two records and the two written texts.
TEST(AdapterDocuments, DecodeEncodeRoundTrip) {
  TreeTextGenerator gen(7);
  for (int i = 0; i < 300; ++i) {
    // Even rounds build an EnvTags document and odd ones a ModelSpec, 150 of each.
    const bool env = i % 2 == 0;
    const std::string text = env ? R"({"observation": )" + gen.node(true, 3) + R"(, "action": )" + gen.side() + "}"
                                 : R"({"input": )" + gen.node(false, 3) + R"(, "output": )" + gen.side() + "}";
    if (env) {
      auto first = decode_env_tags(text);
      // A text that fails to decode means that the generator and the decoder disagree about what
      // is valid, so the test stops and prints both text and message.
      ASSERT_TRUE(first) << text << "\n" << first.error().message;
      const std::string once = encode_env_tags(*first);
      auto second = decode_env_tags(once);
      ASSERT_TRUE(second) << once << "\n" << second.error().message;
      // Catches a member lost or altered in writing. The next check catches a writer whose output
      // changes when it is read and written again.
      EXPECT_EQ(*second, *first) << text;
      EXPECT_EQ(encode_env_tags(*second), once);
    } else {
      auto first = decode_model_spec(text);
      ASSERT_TRUE(first) << text << "\n" << first.error().message;
      const std::string once = encode_model_spec(*first);
      auto second = decode_model_spec(once);
      ASSERT_TRUE(second) << once << "\n" << second.error().message;
      // The same pair of checks as for EnvTags, here over the model input leaves.
      EXPECT_EQ(*second, *first) << text;
      EXPECT_EQ(encode_model_spec(*second), once);
    }
  }
  // The table inputs that decode are written in a form that decodes to the
  // same record and is written the same again.
  auto stable = [](const TextCase* cases, std::size_t n, std::string (*canonical)(const std::string&)) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string out = canonical(cases[i].in);
      // Cases meant to fail have no canonical text to repeat. Skipping them hides nothing, because
      // the table tests above compare each message. A canonical tree or side starts with a brace
      // or a bracket, so it cannot be mistaken for a failure.
      if (out.starts_with("error")) continue;
      // Feeding the output back through the same helper must change nothing: [[], [0, 1]] first
      // becomes an object, and that object must then come out as it went in.
      EXPECT_EQ(canonical(out), out) << cases[i].in;
    }
  };
  // Only the inputs are used here, so the shorthands in the expected column of this table need no
  // expanding.
  stable(kModelLeaves, std::size(kModelLeaves), model_input);
  stable(kObservationTags, std::size(kObservationTags), observation);
  stable(kActionSides, std::size(kActionSides), action);
}

}  // namespace adapter_documents_test
}  // namespace tavrel::adapters
