/*
 * Runs the join on tags decoded from small JSON texts and on space views built by hand. One table
 * goes through the failures and compares both the error kind and the full message; the other tests
 * look at successful joins, namely ranges, offsets, image axes and the order of advisories.
 * Because the tags pass through decode_env_tags, each text must be a valid tag document, and a
 * failure in the decoder shows up here as well.
 */
#include "adapters/join.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::adapters {
namespace join_test {

// Without low and high the Box has no bounds to compare. A bound list of one value covers every
// element: {0} and {255} serve a whole 3x224x224 Box. Shape {} has width 1 and shape {0} width 0,
// which the tests below rely on.
SpaceView box_view(std::vector<std::int64_t> shape, std::optional<std::vector<double>> low = std::nullopt,
                   std::optional<std::vector<double>> high = std::nullopt) {
  SpaceView v;
  v.kind = SpaceKind::Box;
  v.shape = std::move(shape);
  v.dtype = "float32";
  v.low = std::move(low);
  v.high = std::move(high);
  return v;
}

// Sets the kind alone; shape, keys and children stay empty, which is enough for Text, Discrete and
// mismatch cases.
SpaceView kind_view(SpaceKind kind) {
  SpaceView v;
  v.kind = kind;
  return v;
}

// Keys and children pair up by position, so both lists need the same length and order.
SpaceView dict_view(std::vector<std::string> keys, std::vector<SpaceView> children) {
  SpaceView v;
  v.kind = SpaceKind::Dict;
  v.keys = std::move(keys);
  v.children = std::move(children);
  return v;
}

// Wraps the two fragments into one complete tag document. The observation fragment may be any
// node, while components must be a JSON array.
EnvTags tags(const std::string& observation, const std::string& components) {
  auto t = decode_env_tags(R"({"observation": )" + observation + R"(, "action": {"components": )" + components + "}}");
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void. After a decoding failure the test goes on with empty tags.
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : EnvTags{};
}

// Folds the result into one string, so that a failing comparison prints the join's message.
std::string join_message(const EnvTags& t, const SpaceView& obs, const SpaceView& act) {
  auto j = join(t, obs, act);
  return j ? "ok" : j.error().message;
}

// One failing join: the two JSON fragments, the two spaces they are held against, and the error
// expected. The text members are bare pointers, so strings built at run time must outlive the row.
struct ErrorCase {
  const char* observation;
  SpaceView obs;
  const char* components;
  SpaceView act;
  JoinErrorKind kind;
  const char* message;
};

// 256 entries of the largest count: their sum is 2^32.
std::string max_counts(const char* entry) {
  std::string out = "[";
  for (int i = 0; i < 256; ++i) out += std::string(i ? ", " : "") + entry;
  return out + "]";
}

TEST(JoinErrors, OneRowPerCase) {
  // Kept in named strings because the rows store only their c_str() pointers; a temporary would be
  // gone before the loop reads it.
  const std::string many_components = max_counts(R"({"dim": 16777216})");
  const std::string many_fields = R"({"type": "split", "fields": )" + max_counts(R"({"dim": 16777216})") + "}";
  // Each row keeps the other side valid so that only the intended error can arise: "{}" over an
  // empty Dict passes on the observation side, and "[]" over a Box of shape {0} passes on the
  // action side with 0 dims against width 0.
  const ErrorCase cases[] = {
      {"{}", dict_view({}, {}), "[]", kind_view(SpaceKind::Discrete), JoinErrorKind::ActionNotBox,
       "the action space must be a flat Box but it is a Discrete space"},
      {"{}", dict_view({}, {}), "[]", box_view({}), JoinErrorKind::ActionSum,
       "action component dims sum to 0 but the action space width is 1"},
      {"{}", dict_view({}, {}), many_components.c_str(), box_view({1}), JoinErrorKind::ActionOverflow,
       "action component dims overflow u32"},
      {"{}", dict_view({}, {}), R"([{"role": "action/gripper", "dim": 1, "range": [0, 1]}])",
       box_view({1}, std::vector<double>{-1}, std::vector<double>{1}), JoinErrorKind::RangeMismatch,
       "\"action/gripper\" tag range (0.0, 1.0) disagrees with the space's finite bounds (-1.0, 1.0)"},
      {"{}", dict_view({}, {}), R"([{"role": "action/delta_eef_rot", "dim": 6, "encoding": "quat_xyzw"}])",
       box_view({6}), JoinErrorKind::ActionEncodingWidth,
       "action component \"action/delta_eef_rot\" declares encoding quat_xyzw (4 dims) but its dim is 6"},
      {"{}", dict_view({}, {}), R"([{"role": "a", "dim": 4, "encoding": {"base": "rot6d", "to_base": "t"}}])",
       box_view({4}), JoinErrorKind::ActionEncodingWidth,
       "action component \"a\" declares encoding rot6d (6 dims) but its dim is 4"},
      {"{}", dict_view({}, {}), R"([{"role": "action/delta_eef_pos", "dim": 2}])", box_view({2}),
       JoinErrorKind::RoleWidth,
       "\"action/delta_eef_pos\" declares role \"action/delta_eef_pos\", which is 3-D by convention, but its width is 2"},
      {R"({"cam": {"type": "image", "role": "image/primary"}})", dict_view({"cam"}, {box_view({224, 224})}), "[]",
       box_view({0}), JoinErrorKind::KindMismatch,
       "observation \"cam\" is tagged as an image (3-D Box) but the space is a 2-D Box"},
      {R"({"a": {"b": {"type": "text", "role": "t"}}})", dict_view({"a"}, {dict_view({"c"}, {kind_view(SpaceKind::Text)})}),
       "[]", box_view({0}), JoinErrorKind::KeyNotInSpace,
       "observation key \"a.b\" does not resolve to a leaf of the observation space"},
      {"{}", box_view({3}), "[]", box_view({0}), JoinErrorKind::KindMismatch,
       "observation \"<root>\" is tagged as a Dict space but the space is a 1-D Box"},
      {R"([{"type": "text", "role": "t"}])", box_view({3}), "[]", box_view({0}), JoinErrorKind::KindMismatch,
       "observation \"<root>\" is tagged as a Tuple space but the space is a 1-D Box"},
      {R"([{"type": "text", "role": "t"}])", [] {
         // kind_view leaves children empty, so the Tuple is finished in a lambda called on the
         // spot. One tagged item against two children fails on the count, before either child is
         // visited.
         SpaceView t = kind_view(SpaceKind::Tuple);
         t.children = {kind_view(SpaceKind::Text), kind_view(SpaceKind::Text)};
         return t;
       }(),
       "[]", box_view({0}), JoinErrorKind::TupleArity,
       "observation tuple at \"<root>\" declares 1 item(s) but the space has 2"},
      {R"({"type": "state", "role": "s"})", kind_view(SpaceKind::Text), "[]", box_view({0}), JoinErrorKind::KindMismatch,
       "observation \"<root>\" is tagged as a numeric state but the space is a Text space"},
      {R"({"type": "text", "role": "s"})", box_view({1}), "[]", box_view({0}), JoinErrorKind::KindMismatch,
       "observation \"<root>\" is tagged as a text space but the space is a 1-D Box"},
      {R"({"type": "state", "role": "proprio/eef_rot", "encoding": ["rot9d", "rot6d", "quat_xyzw"]})", box_view({4}),
       "[]", box_view({0}), JoinErrorKind::EncodingWidth,
       "state \"<root>\" declares encoding rot6d (6 dims) but the space width is 4"},
      {R"({"type": "state", "role": "proprio/eef_pos"})", box_view({4}), "[]", box_view({0}), JoinErrorKind::RoleWidth,
       "\"<root>\" declares role \"proprio/eef_pos\", which is 3-D by convention, but its width is 4"},
      {R"({"s": {"type": "split", "fields": [{"role": "a", "dim": 2}, {"dim": 1}]}})", dict_view({"s"}, {box_view({4})}),
       "[]", box_view({0}), JoinErrorKind::LayoutSum, "state layout for \"s\" sums to 3 dims but the space width is 4"},
      {many_fields.c_str(), box_view({4}), "[]", box_view({0}),
       JoinErrorKind::LayoutOverflow, "state layout for \"<root>\" declares dims that overflow u32"},
      {R"({"type": "split", "fields": [{"role": "q", "dim": 3, "encoding": "quat_wxyz"}]})", box_view({3}), "[]",
       box_view({0}), JoinErrorKind::EncodingWidth,
       "state \"<root>\" declares encoding quat_wxyz (4 dims) but the space width is 3"},
      {R"({"type": "state", "role": "s", "range": [0, 2]})", box_view({2}, std::vector<double>{0}, std::vector<double>{1}),
       "[]", box_view({0}), JoinErrorKind::RangeMismatch,
       "\"<root>\" tag range (0.0, 2.0) disagrees with the space's finite bounds (0.0, 1.0)"},
  };
  for (const auto& c : cases) {
    auto j = join(tags(c.observation, c.components), c.obs, c.act);
    // Stops the test if the join succeeds, because error() may only be read from a failed result.
    ASSERT_FALSE(j) << c.message;
    // Several rows share a kind, such as KindMismatch, so the expected message is printed to tell
    // them apart.
    EXPECT_EQ(j.error().kind, c.kind) << c.message;
    // Whole messages are compared, so a change of wording in the join must be repeated in this
    // table.
    EXPECT_EQ(j.error().message, c.message);
  }
}

TEST(JoinResults, RangesOffsetsAndLeaves) {
  // Bounds within 1e-6 agree; the declared range stays; a missing range is
  // filled in; bounds differing inside a slice leave the range as declared.
  const SpaceView act = box_view({4}, std::vector<double>{-1.0000005, -1, 0, 5}, std::vector<double>{1, 1, 1, 6});
  // The components cut the Box into elements 0 and 1, element 2 and element 3. x/b and x/c declare
  // no range, so they take (0, 1) and (5, 6) from their own slices.
  auto j = join(tags("{}", R"([{"role": "x/a", "dim": 2, "range": [-1, 1]}, {"role": "x/b", "dim": 1},
                               {"role": "x/c", "dim": 1}])"),
                dict_view({}, {}), act);
  ASSERT_TRUE(j) << j.error().message;
  // Fatal, because the lines below index three actuators.
  ASSERT_EQ(j->actuators.size(), 3u);
  EXPECT_EQ(j->actuators[0].range, (SpecRange{-1, 1}));
  EXPECT_EQ(j->actuators[1].range, (SpecRange{0, 1}));
  EXPECT_EQ(j->actuators[2].range, (SpecRange{5, 6}));
  // x/a now declares no range, and its slice has the lows -1.0000005 and -1. These are not equal,
  // so there are no uniform bounds to fill in. The role-less second component uses up the
  // remaining 2 dims, as the sum must reach 4.
  auto differing = join(tags("{}", R"([{"role": "x/a", "dim": 2}, {"dim": 2}])"), dict_view({}, {}), act);
  ASSERT_TRUE(differing);
  EXPECT_FALSE(differing->actuators[0].range.has_value());

  // Skips shift the offsets of later fields.
  auto split = join(tags(R"({"type": "split", "fields": [{"dim": 2}, {"role": "x/g", "dim": 1}, {"role": "x/h", "dim": 3}]})",
                         "[]"),
                    box_view({6}), box_view({0}));
  ASSERT_TRUE(split) << split.error().message;
  // Three fields give two leaves, since the first has no role.
  ASSERT_EQ(split->leaves.size(), 2u);
  // The skipped field moves x/g to offset 2, and x/h follows at 2 + 1 = 3.
  EXPECT_EQ(std::get<JoinedState>(split->leaves[0]).offset, 2u);
  EXPECT_EQ(std::get<JoinedState>(split->leaves[1]).offset, 3u);
  EXPECT_EQ(std::get<JoinedState>(split->leaves[1]).dim, 3u);

  // An unrecognized leaf over a mismatched space joins and is listed.
  auto unknown = join(tags(R"({"d": {"type": "depth", "role": "image/depth"}})", "[]"),
                      dict_view({"d"}, {kind_view(SpaceKind::Text)}), box_view({0}));
  ASSERT_TRUE(unknown) << unknown.error().message;
  // The leaf lands in its own list with its path and role. Its key must still exist in the space,
  // although the Text space under it is not examined.
  ASSERT_EQ(unknown->unrecognized.size(), 1u);
  EXPECT_EQ(unknown->unrecognized[0].path.display(), "d");
  EXPECT_EQ(unknown->unrecognized[0].role, "image/depth");
  // Spare space keys are ignored; a rot6d after an unknown name over width 6 joins.
  EXPECT_EQ(join_message(tags(R"({"s": {"type": "state", "role": "x/r", "encoding": ["rot9d", "rot6d"]}})", "[]"),
                         dict_view({"t", "s"}, {kind_view(SpaceKind::Text), box_view({6})}), box_view({0})),
            "ok");
}

TEST(JoinResults, ImageLayoutsAndAdvisoryOrder) {
  // Planar data on purpose: three channels first, then 224 rows and 224 columns.
  const SpaceView obs = dict_view({"cam"}, {box_view({3, 224, 224}, std::vector<double>{0}, std::vector<double>{255})});
  // The tag names no layout and is read as hwc, so the leading 3 becomes the height and the last
  // 224 the channel count.
  auto hwc = join(tags(R"({"cam": {"type": "image", "role": "image/primary"}})", "[]"), obs, box_view({0}));
  ASSERT_TRUE(hwc);
  const auto& image = std::get<JoinedImage>(hwc->leaves[0]);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(image.width, 224u);
  EXPECT_EQ(image.channels, 224u);
  // The range comes from the space's bounds; the tag itself gives none.
  EXPECT_EQ(image.range, (std::pair{0.0, 255.0}));
  // Exactly one advisory: a height of 3 with 224 channels triggers the layout hint, and
  // image/primary is a registered role.
  ASSERT_EQ(hwc->advisories.size(), 1u);
  EXPECT_EQ(hwc->advisories[0].message,
            "image \"image/primary\": shape implies 224 channels under layout=hwc; this looks like chw \u2014 declare "
            "layout=\"chw\" if so");
  // The same space with the layout declared: width 224 lies outside 1..4, so the hint disappears.
  auto chw = join(tags(R"({"cam": {"type": "image", "role": "image/primary", "layout": "chw"}})", "[]"), obs,
                  box_view({0}));
  ASSERT_TRUE(chw);
  const auto& planar = std::get<JoinedImage>(chw->leaves[0]);
  EXPECT_EQ(planar.height, 224u);
  EXPECT_EQ(planar.channels, 3u);
  EXPECT_TRUE(chw->advisories.empty());

  // Image layout first, then unregistered leaf roles, then components; no
  // advisory for x/ roles.
  auto all = join(tags(R"({"cam": {"type": "image", "role": "cam"}, "s": {"type": "state", "role": "x/s"},
                           "t": {"type": "text", "role": "words"}})",
                       R"([{"role": "grip", "dim": 1}, {"role": "x/ok", "dim": 1}, {"dim": 1}])"),
                  dict_view({"cam", "s", "t"}, {box_view({3, 8, 8}), box_view({2}), kind_view(SpaceKind::Text)}),
                  box_view({3}));
  ASSERT_TRUE(all) << all.error().message;
  // The image "cam" accounts for two of the four, one for its 3x8x8 shape read as hwc and one for
  // its role. "words" and "grip" add one each, while x/s, x/ok and the role-less component add
  // none.
  ASSERT_EQ(all->advisories.size(), 4u);
  EXPECT_TRUE(all->advisories[0].message.starts_with("image \"cam\": shape implies 8 channels"));
  EXPECT_TRUE(all->advisories[1].message.starts_with("role \"cam\" is not in the role registry"));
  EXPECT_TRUE(all->advisories[2].message.starts_with("role \"words\" is not in the role registry"));
  // The full text is checked once here; the rows above compare only the beginning.
  EXPECT_EQ(all->advisories[3].message,
            "role \"grip\" is not in the role registry; it resolves only when the env and model agree on its exact "
            "string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims "
            "no model reads -- use a role-less (opaque) actuator");
  // Advisories are hints about a join that succeeded, so none may carry a higher severity.
  for (const auto& a : all->advisories) EXPECT_EQ(a.severity, Severity::Info);
}

}  // namespace join_test
}  // namespace tavrel::adapters
