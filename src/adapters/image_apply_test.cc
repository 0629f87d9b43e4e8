/*
 * Exercises the image pipeline as a whole through apply_image_plan, and its last stages alone
 * through finish_image and convert_image_layout. Tests that need a camera start from camera_plan,
 * change a few fields, wrap a tensor with camera_obs and read the result back as bytes or typed
 * values. Expected pixels are either written out by hand or taken from a direct resize_image call,
 * so the crop and pad tests pin the scale and placement, not the interpolation. Error texts are
 * compared literally, so rewording a message in the pipeline fails here too.
 */
#include "adapters/image_apply.h"

#include <gtest/gtest.h>

#include <cstring>

#include "adapters/image_resample.h"
#include "adapters/testing/tensor_builders.h"
#include "base/png_encoder.h"
#include "spaces/tensor_gather.h"

namespace tavrel::adapters {
namespace image_apply_test {

using testing::typed_tensor;
using testing::u8_tensor;
using testing::u8_values;

// The key must stay the same as the one camera_obs stores the tensor under, or every lookup ends
// in the missing-entry text.
NodePath cam_path() { return node_path_child(NodePath{}, "cam"); }

// Only the source path is set, so tests built on this plan also depend on the defaults of
// ImagePlan. The storage-sharing test, for one, passes only while those mean no flip, no resize,
// no normalize, equal layouts, uint8 output and no leading axes.
ImagePlan camera_plan() {
  ImagePlan plan;
  plan.source_path = cam_path();
  return plan;
}

// The camera arrives by value. The storage-sharing test relies on such a copy still pointing at
// the caller's buffer.
ObservationMap camera_obs(spaces::Tensor camera) {
  ObservationMap obs;
  obs.emplace("cam", Value::tensor(std::move(camera)));
  return obs;
}

// A frame with no zero byte, so padding borders stand out.
spaces::Tensor patterned_frame(std::int64_t h, std::int64_t w, std::int64_t c) {
  // Byte i is 1 + (i * 37) mod 254, which stays within 1..254: byte 6 is 223, and byte 7 wraps to
  // 6 because 259 mod 254 is 5. As 37 and 254 share no factor, a value returns only after 254
  // bytes, so a window that is off by a pixel does not match by chance.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(h * w * c));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(1 + (i * 37) % 254);
  return u8_tensor(bytes, {h, w, c});
}

// Runs the plan and unwraps the tensor. ASSERT macros need a void function, so a failure is
// recorded with EXPECT and an empty tensor is returned; the calling test then goes on and its own
// comparisons fail as well.
spaces::Tensor applied(const ImagePlan& plan, const ObservationMap& obs) {
  auto out = apply_image_plan(plan, obs);
  EXPECT_TRUE(out.has_value()) << out.error();
  if (!out) return u8_tensor({}, {0});
  const spaces::Tensor* t = out->as_tensor();
  EXPECT_NE(t, nullptr);
  return *t;
}

// Reads the elements in row-major order as T, which must match the tensor's dtype because nothing
// is converted. The bytes are copied with memcpy, so their alignment does not matter, and an empty
// tensor skips the copy.
template <class T>
std::vector<T> typed_values(const spaces::Tensor& t) {
  const spaces::ContiguousBytes bytes = spaces::contiguous_bytes(t);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(ImageApply, UnchangedUint8CameraSharesItsStorage) {
  const spaces::Tensor camera = patterned_frame(4, 6, 3);
  const spaces::Tensor out = applied(camera_plan(), camera_obs(camera));
  // Buffer identity is the point here: comparing pixels would also pass after a needless copy.
  EXPECT_TRUE(out.storage().shares_buffer_with(camera.storage()));
  EXPECT_EQ(out.shape(), camera.shape());

  // With nothing to change, no three-axis test either: any rank passes.
  const spaces::Tensor flat = u8_tensor(std::vector<std::uint8_t>(64 * 64, 9), {64, 64});
  EXPECT_EQ(applied(camera_plan(), camera_obs(flat)).shape(), (std::vector<std::int64_t>{64, 64}));
}

TEST(ImageApply, FlipTurnsByHalfKeepingChannels) {
  ImagePlan plan = camera_plan();
  plan.flip = true;
  // Both axes are reversed: rows 1 2 / 3 4 become 4 3 / 2 1. A turn that only swapped the rows
  // would give 3 4 1 2.
  EXPECT_EQ(u8_values(applied(plan, camera_obs(u8_tensor({1, 2, 3, 4}, {2, 2, 1})))),
            (std::vector<std::uint8_t>{4, 3, 2, 1}));
  // 1x3 of two channels: pixels reversed, each pixel's channel order kept.
  EXPECT_EQ(u8_values(applied(plan, camera_obs(u8_tensor({1, 2, 3, 4, 5, 6}, {1, 3, 2})))),
            (std::vector<std::uint8_t>{5, 6, 3, 4, 1, 2}));
}

TEST(ImageApply, CropTakesTheCentredWindowOfTheCoveringResize) {
  const spaces::Tensor frame = patterned_frame(480, 640, 3);
  ImagePlan plan = camera_plan();
  // Crop scales by the larger ratio, max(224/480, 224/640) = 0.4667, so that the resized picture
  // covers the target on both sides. The height becomes 224 and the width 298.67, rounded to 299.
  plan.resize = ImageSize{224, 224};
  plan.fit = FitMode::Crop;
  const spaces::Tensor out = applied(plan, camera_obs(frame));
  ASSERT_EQ(out.shape(), (std::vector<std::int64_t>{224, 224, 3}));

  // s = 224/480 gives 224x299; the window starts at column (299 - 224) / 2 = 37.
  auto covering = resize_image(frame, 224, 299, "bilinear");
  ASSERT_TRUE(covering.has_value());
  const auto big = u8_values(*covering);
  const auto got = u8_values(out);
  // Rows are compared one at a time because the strides differ: 299 pixels in the covering image,
  // 224 in the result. Of the 75 spare columns 37 are dropped on the left and 38 on the right, so
  // row r starts at pixel r * 299 + 37.
  for (std::size_t r = 0; r < 224; ++r) {
    ASSERT_EQ(0, std::memcmp(got.data() + r * 224 * 3, big.data() + (r * 299 + 37) * 3, 224 * 3)) << "row " << r;
  }
}

TEST(ImageApply, PadCentresTheFittingResizeOnZeros) {
  const spaces::Tensor frame = patterned_frame(480, 640, 3);
  ImagePlan plan = camera_plan();
  // Pad scales by the smaller ratio, min(224/480, 224/640) = 0.35, so that the whole picture fits:
  // 480 becomes 168 and 640 stays within the target at 224.
  plan.resize = ImageSize{224, 224};
  plan.fit = FitMode::Pad;
  plan.fill = 7;  // not used for the borders
  const spaces::Tensor out = applied(plan, camera_obs(frame));
  ASSERT_EQ(out.shape(), (std::vector<std::int64_t>{224, 224, 3}));

  // s = 0.35 gives 168x224, placed at row (224 - 168) / 2 = 28.
  auto fitted = resize_image(frame, 168, 224, "bilinear");
  ASSERT_TRUE(fitted.has_value());
  const auto small = u8_values(*fitted);
  const auto got = u8_values(out);
  const std::size_t row = 224 * 3;
  for (std::size_t r = 0; r < 224; ++r) {
    SCOPED_TRACE(r);
    // The picture fills rows 28 to 195 (28 + 168 = 196), leaving 28 rows of border above and
    // below. The frame holds no zero byte, so a zero row can only be border.
    if (r < 28 || r >= 196) {
      EXPECT_TRUE(std::all_of(got.begin() + r * row, got.begin() + (r + 1) * row, [](auto b) { return b == 0; }));
    } else {
      EXPECT_EQ(0, std::memcmp(got.data() + r * row, small.data() + (r - 28) * row, row));
    }
  }

  // A narrow picture pads columns instead: 4x2 into 4x6 sits at column 2.
  plan.resize = ImageSize{4, 6};
  // The scale is min(4/4, 6/2) = 1, so the pixels come through the resize unchanged and the
  // expected bytes show the placement alone: (6 - 2) / 2 = 2 zeros on each side of every row.
  const spaces::Tensor tall = u8_tensor({1, 2, 3, 4, 5, 6, 7, 8}, {4, 2, 1});
  EXPECT_EQ(u8_values(applied(plan, camera_obs(tall))),
            (std::vector<std::uint8_t>{0, 0, 1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 7, 8, 0, 0}));
}

TEST(ImageApply, StretchIsAPlainResize) {
  const spaces::Tensor frame = patterned_frame(10, 14, 3);
  ImagePlan plan = camera_plan();
  // The two sides scale by different factors, 5/10 and 9/14, which shows that stretch keeps no
  // aspect ratio. The resample name differs from the crop and pad tests, so a plan whose resample
  // was ignored would be noticed.
  plan.resize = ImageSize{5, 9};
  plan.resample = "bilinear_aa";
  auto expected = resize_image(frame, 5, 9, "bilinear_aa");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(u8_values(applied(plan, camera_obs(frame))), u8_values(*expected));
}

// One conversion case: `bytes` holds the expected uint8 pixels of `camera` under `source_range`.
struct EightBitRow {
  const char* what;
  spaces::Tensor camera;
  std::optional<PlanRange> source_range;
  std::vector<std::uint8_t> bytes;
};

TEST(ImageApply, ArraysOfOtherDtypesBecomeRoundedClampedBytes) {
  using spaces::DType;
  const std::vector<std::int64_t> shape3{1, 3, 1};
  // Floats are mapped from their range onto 0..255: with range -1..1, 0 lies halfway, and 127.5
  // rounds to the even 128. Integers are only clamped, even when a range is given: under 0..1000 a
  // scaled 7 would come out as 2, yet 7 is expected.
  const EightBitRow rows[] = {
      {"float32 scaled by 255; 127.5 rounds to even", typed_tensor<float>(DType::Float32, {0.f, 0.5f, 1.f}, shape3),
       std::nullopt, {0, 128, 255}},
      {"float32 with a source range", typed_tensor<float>(DType::Float32, {-1.f, 0.f, 1.f}, shape3),
       PlanRange{-1, 1}, {0, 128, 255}},
      {"uint16 clamps without scaling", typed_tensor<std::uint16_t>(DType::Uint16, {300, 7, 255}, shape3),
       PlanRange{0, 1000}, {255, 7, 255}},
      {"int8 negative clamps to 0", typed_tensor<std::int8_t>(DType::Int8, {-5, 0, 127}, shape3), std::nullopt,
       {0, 0, 127}},
      {"bool true is 1", typed_tensor<std::uint8_t>(DType::Bool, {1, 0, 1}, shape3), std::nullopt, {1, 0, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ImagePlan plan = camera_plan();
    plan.source_range = row.source_range;
    const spaces::Tensor out = applied(plan, camera_obs(row.camera));
    EXPECT_EQ(out.dtype(), DType::Uint8);
    EXPECT_EQ(out.shape(), shape3);
    EXPECT_EQ(u8_values(out), row.bytes);
  }

  // A uint8 view that is not contiguous (the transpose of a 3x2 buffer) is
  // copied in row-major order, not used as it stands.
  const spaces::Tensor base = u8_tensor({1, 2, 3, 4, 5, 6}, {3, 2});
  // With strides 1, 2, 1 element (r, c) sits at offset r + 2c, so the first row reads offsets 0,
  // 2, 4 (values 1, 3, 5) and the second 1, 3, 5 (values 2, 4, 6). Sharing the buffer as it stands
  // would give 1 to 6 in order.
  auto view = spaces::tensor_new(base.storage(), spaces::DType::Uint8, {2, 3, 1},
                                 std::vector<std::int64_t>{1, 2, 1}, 0);
  ASSERT_TRUE(view.has_value());
  const spaces::Tensor out = applied(camera_plan(), camera_obs(*view));
  EXPECT_FALSE(out.storage().shares_buffer_with(base.storage()));
  EXPECT_EQ(u8_values(out), (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6}));
}

TEST(ImageApply, EncodedBytesAreDecodedToTheirOwnChannels) {
  const std::vector<std::uint8_t> rgb{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180};
  // The encoder takes width before height, while the decoded shape puts height first: 3 by 2 here
  // comes back as [2, 3, 3]. PNG is lossless, so the pixels can be compared exactly.
  auto png = base::encode_png_rgb8(rgb, 3, 2);
  ASSERT_TRUE(png.has_value()) << png.error();
  spaces::Bytes bytes(png->size());
  std::memcpy(bytes.data(), png->data(), png->size());
  ObservationMap obs;
  obs.emplace("cam", Value::bytes(std::move(bytes)));
  const spaces::Tensor out = applied(camera_plan(), obs);
  EXPECT_EQ(out.shape(), (std::vector<std::int64_t>{2, 3, 3}));
  EXPECT_EQ(u8_values(out), rgb);
}

TEST(ImageApply, FinishProducesTheModelsValues) {
  using spaces::DType;
  const spaces::Tensor bytes = u8_tensor({0, 128, 255}, {1, 3, 1});
  // finish_image gets its image directly, so this plan needs no source path.
  ImagePlan plan;
  plan.dtype = "float32";
  plan.normalize = PlanRange{0, 1};
  auto unit = finish_image(bytes, plan);
  ASSERT_TRUE(unit.has_value()) << unit.error();
  EXPECT_EQ(unit->dtype(), DType::Float32);
  // Exact float equality holds because the range 0..1 multiplies by 1 and adds 0, leaving v / 255
  // as it was.
  EXPECT_EQ(typed_values<float>(*unit), (std::vector<float>{0.0f, 128.0f / 255.0f, 1.0f}));

  plan.normalize = PlanRange{-1, 1};
  auto signed_unit = finish_image(bytes, plan);
  ASSERT_TRUE(signed_unit.has_value());
  // The ends are exact: 0 gives 0 * 2 - 1 = -1 and 255 gives 1 * 2 - 1 = 1.
  EXPECT_EQ(typed_values<float>(*signed_unit)[0], -1.0f);
  EXPECT_EQ(typed_values<float>(*signed_unit)[2], 1.0f);

  // float64 takes the 32-bit result widened, not a 64-bit recomputation.
  plan.dtype = "float64";
  plan.normalize = PlanRange{0, 1};
  auto wide = finish_image(bytes, plan);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(typed_values<double>(*wide)[1], static_cast<double>(128.0f / 255.0f));

  // Without normalize the bytes are cast by value, so 128 becomes 128.0 and is not divided by 255.
  plan.normalize.reset();
  plan.dtype = "float32";
  auto raw = finish_image(bytes, plan);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(typed_values<float>(*raw), (std::vector<float>{0.0f, 128.0f, 255.0f}));

  // A uint8 target with normalize accepts only integral results.
  plan.dtype = "uint8";
  plan.normalize = PlanRange{0, 1};
  // Bytes 0 and 255 map to exactly 0 and 1 and are accepted. In the next call 128 maps to about
  // 0.50196, and one such element refuses the whole tensor.
  auto ends = finish_image(u8_tensor({0, 255}, {1, 2, 1}), plan);
  ASSERT_TRUE(ends.has_value()) << ends.error();
  EXPECT_EQ(u8_values(*ends), (std::vector<std::uint8_t>{0, 1}));
  auto middle = finish_image(bytes, plan);
  ASSERT_FALSE(middle.has_value());
  EXPECT_TRUE(middle.error().starts_with("cannot cast non-integral value 0.50196")) << middle.error();
  EXPECT_TRUE(middle.error().ends_with(" to uint8")) << middle.error();

  plan.normalize.reset();
  // Dtype names are matched with case, so the capital F makes this one unknown.
  plan.dtype = "Float32";
  auto unknown = finish_image(bytes, plan);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unsupported dtype \"Float32\" for an image output");
}

TEST(ImageApply, LayoutsAndLeadingAxes) {
  // Element (y, x, k) holds 100 * k + 10 * y + x, in float32 so the moves
  // carry 4-byte elements.
  std::vector<float> hwc;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 4; ++k) hwc.push_back(static_cast<float>(100 * k + 10 * y + x));
  // The three axes have different lengths and all 24 values differ, so a wrong permutation shows
  // in the shape or in the elements.
  const spaces::Tensor image = typed_tensor<float>(spaces::DType::Float32, hwc, {2, 3, 4});

  auto chw = convert_image_layout(image, ImageLayout::Hwc, ImageLayout::Chw);
  ASSERT_TRUE(chw.has_value());
  EXPECT_EQ(chw->shape(), (std::vector<std::int64_t>{4, 2, 3}));
  std::vector<float> expected;
  for (int k = 0; k < 4; ++k)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) expected.push_back(static_cast<float>(100 * k + 10 * y + x));
  EXPECT_EQ(typed_values<float>(*chw), expected);

  auto back = convert_image_layout(*chw, ImageLayout::Chw, ImageLayout::Hwc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->shape(), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(typed_values<float>(*back), hwc);

  // Equal layouts return before the shape is looked at, which is why a one-axis tensor passes here
  // and fails in the next call, where a real move is asked for.
  auto same = convert_image_layout(u8_tensor({1, 2}, {2}), ImageLayout::Chw, ImageLayout::Chw);
  ASSERT_TRUE(same.has_value());
  auto wrong_rank = convert_image_layout(u8_tensor({1, 2}, {2}), ImageLayout::Chw, ImageLayout::Hwc);
  ASSERT_FALSE(wrong_rank.has_value());
  EXPECT_EQ(wrong_rank.error(), "expected an HWC image with 3 axes, got shape [2]");

  // A CHW camera read as such, a model wanting CHW with two unit axes.
  const spaces::Tensor frame = patterned_frame(4, 6, 3);
  auto camera_chw = convert_image_layout(frame, ImageLayout::Hwc, ImageLayout::Chw);
  ASSERT_TRUE(camera_chw.has_value());
  ImagePlan plan = camera_plan();
  plan.source_layout = ImageLayout::Chw;
  // The output layout is still the default, so this shows the CHW source being brought to HWC.
  const spaces::Tensor as_hwc = applied(plan, camera_obs(*camera_chw));
  EXPECT_EQ(as_hwc.shape(), frame.shape());
  EXPECT_EQ(u8_values(as_hwc), u8_values(frame));
  plan.layout = ImageLayout::Chw;
  // The unit axes go in front after the layout change: HWC [4, 6, 3] becomes [3, 4, 6] and then
  // [1, 1, 3, 4, 6]. They leave the element order alone, so the values equal those of the CHW
  // camera.
  plan.lead_dims = 2;
  const spaces::Tensor model = applied(plan, camera_obs(*camera_chw));
  EXPECT_EQ(model.shape(), (std::vector<std::int64_t>{1, 1, 3, 4, 6}));
  EXPECT_EQ(u8_values(model), u8_values(*camera_chw));
}

TEST(ImageApply, BlankFrameIsFillWithoutReadingTheObservation) {
  ImagePlan plan;
  plan.blank_frame = BlankFrame{2, 3, 2};
  plan.fill = 7;
  plan.dtype = "float32";
  plan.normalize = PlanRange{0, 1};
  plan.flip = true;                      // ignored for a blank frame
  plan.resize = ImageSize{9, 9};         // ignored as well
  plan.source_path = cam_path();         // never looked up
  // The empty observation proves that nothing is looked up: any attempt would end in an error.
  const spaces::Tensor out = applied(plan, ObservationMap{});
  EXPECT_EQ(out.shape(), (std::vector<std::int64_t>{2, 3, 2}));
  // The fill byte goes through finish_image like a camera pixel, so all 2 * 3 * 2 = 12 elements
  // are 7 / 255 and not a plain 7.
  EXPECT_EQ(typed_values<float>(out), std::vector<float>(12, 7.0f / 255.0f));
}

// One refused input: applying `plan` to `camera` must fail with `text`.
struct FailureRow {
  const char* what;
  ImagePlan plan;
  Value camera;
  std::string text;  // the whole message, or its start when prefix_only
  bool prefix_only = false;
};

ImagePlan with_fit(ImageSize size, FitMode fit) {
  ImagePlan plan = camera_plan();
  plan.resize = size;
  plan.fit = fit;
  return plan;
}

TEST(ImageApply, Failures) {
  ImagePlan huge_blank;
  // No source path is set: the size is refused before the observation would matter, although the
  // loop supplies a camera.
  huge_blank.blank_frame = BlankFrame{16777216, 16777216, 3};
  ImagePlan bad_resample = with_fit({2, 2}, FitMode::Crop);
  bad_resample.resample = "Bilinear";
  const Value frame = Value::tensor(patterned_frame(4, 6, 3));
  const FailureRow rows[] = {
      {"text value", camera_plan(), Value::text("x"),
       "expected an image array observation value or encoded image bytes"},
      {"number value", camera_plan(), Value::number(1),
       "expected an image array observation value or encoded image bytes"},
      {"bytes that are no picture", camera_plan(), Value::bytes(spaces::Bytes(16, std::byte{7})),
       "could not decode image bytes: ", true},
      {"two axes with a resize", with_fit({8, 8}, FitMode::Stretch), Value::tensor(u8_tensor(std::vector<std::uint8_t>(64 * 64), {64, 64})),
       "expected an HWC image with 3 axes, got shape [64, 64]"},
      {"two axes with a flip", [] { auto p = camera_plan(); p.flip = true; return p; }(),
       Value::tensor(u8_tensor({1, 2}, {1, 2})), "expected an HWC image with 3 axes, got shape [1, 2]"},
      {"pad to a zero height", with_fit({0, 3}, FitMode::Pad), frame,
       "cannot resize an image with a zero dimension (source 4x6, target 0x3)"},
      {"crop to a zero width", with_fit({3, 0}, FitMode::Crop), frame,
       "cannot resize an image with a zero dimension (source 4x6, target 3x0)"},
      {"crop of an empty source", with_fit({3, 3}, FitMode::Crop), Value::tensor(u8_tensor({}, {0, 6, 3})),
       "cannot resize an image with a zero dimension (source 0x6, target 3x3)"},
      {"stretch to a zero target", with_fit({0, 0}, FitMode::Stretch), frame,
       "cannot resize an image with a zero dimension (source 4x6, target 0x0)"},
      // 513 x 2^24 columns does not fit 32 bits; cut to them it would be
      // 2^24 and a smaller picture than the crop expects.
      {"crop whose covering width passes 32 bits", with_fit({16777216, 1}, FitMode::Crop),
       Value::tensor(u8_tensor(std::vector<std::uint8_t>(513), {1, 513, 1})),
       "image of 16777216x8606711808x1 exceeds the 1073741824-byte buffer limit"},
      // The fitted 1000x1000 resize is small; the canvas is not.
      {"pad canvas over the limit", with_fit({16777216, 1000}, FitMode::Pad),
       Value::tensor(u8_tensor({5}, {1, 1, 1})),
       "image of 16777216x1000x1 exceeds the 1073741824-byte buffer limit"},
      {"blank frame over the limit", huge_blank, frame,
       "image of 16777216x16777216x3 exceeds the 1073741824-byte buffer limit"},
      {"unknown resample", bad_resample, frame, "unsupported resample \"Bilinear\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ObservationMap obs;
    obs.emplace("cam", row.camera);
    auto out = apply_image_plan(row.plan, obs);
    ASSERT_FALSE(out.has_value());
    if (row.prefix_only) {
      // Only the prefix belongs to the pipeline; the rest comes from the decoder and is merely
      // required not to be empty.
      EXPECT_TRUE(out.error().starts_with(row.text)) << out.error();
      EXPECT_GT(out.error().size(), row.text.size()) << "the decoder's own message follows";
    } else {
      EXPECT_EQ(out.error(), row.text);
    }
  }

  // The entries go in as rgb, depth and are reported as depth, rgb, so the text does not depend on
  // insertion order.
  ObservationMap two;
  two.emplace("rgb", frame);
  two.emplace("depth", frame);
  auto missing = apply_image_plan(camera_plan(), two);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "observation is missing entry 'cam' for source 'cam'; available: [depth, rgb]");
}

}  // namespace image_apply_test
}  // namespace tavrel::adapters
