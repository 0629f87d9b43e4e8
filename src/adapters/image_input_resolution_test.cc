/*
 * Exercises resolve_image_input with small model inputs and environment cameras built in memory,
 * comparing fields of the returned plan or the exact failure text. The first test runs a table of
 * size and fit cases against a single camera. The second follows declared settings into the plan,
 * and the third covers which camera is bound, blank frames and refusals. All inputs sit at one
 * path, so the expected texts share a prefix.
 */
#include "adapters/image_input_resolution.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::adapters {
namespace image_input_resolution_test {

NodePath input_path() { return node_path_child(NodePath{}, "img"); }

// The path is "cam_" plus the role, so it differs from the role and a plan that mixed up the two
// would fail the source_path checks. A size or channel count of 0 stands for one the environment
// does not know.
JoinedImage camera(const std::string& role, std::uint32_t h, std::uint32_t w, std::uint32_t c = 3) {
  JoinedImage cam;
  cam.path = node_path_child(NodePath{}, "cam_" + role);
  cam.role = role;
  cam.height = h;
  cam.width = w;
  cam.channels = c;
  return cam;
}

ResolutionMaps cameras(std::vector<JoinedImage> list) {
  ResolutionMaps maps;
  for (auto& cam : list) maps.cameras.emplace(cam.role, cam);
  return maps;
}

Image input(const std::string& role) {
  Image image;
  image.role = role;
  return image;
}

// The role matches the table's camera, so only size and fit decide the result. An empty `fit` list
// leaves image.fit unset, which is not the same case as a list of unknown entries: both fail on an
// aspect change, but only the second quotes the declared fit.
Image sized(std::optional<std::uint32_t> h, std::optional<std::uint32_t> w, std::vector<FitEntry> fit = {},
            bool allow_upscale = false) {
  Image image = input("image/primary");
  image.height = h;
  image.width = w;
  if (!fit.empty()) image.fit = FitPreference{std::move(fit)};
  image.allow_upscale = allow_upscale;
  return image;
}

const FitEntry kCrop{FitMode::Crop}, kPad{FitMode::Pad}, kStretch{FitMode::Stretch};
// An entry held as text that names no FitMode. It is skipped when a later entry is usable and
// quoted in the failure when none is.
const FitEntry kCover{std::string("cover")};

// With `fit` set, the row must resolve, and both `fit` and `resize` are compared, an empty
// `resize` meaning the plan must have none. With `fit` empty it must fail, and only `error` is
// compared.
struct FitRow {
  const char* what;
  Image image;
  std::uint32_t h, w;
  // Either the fit chosen (with the target) or the failure text.
  std::optional<FitMode> fit;
  std::optional<ImageSize> resize;
  std::string error;
};

// Aspect is compared by cross products: 240x320 against 480x640 gives 320 * 480 = 240 * 640 =
// 153600, so no fit is needed, while 224x224 gives 224 * 480 = 107520 against 224 * 640 = 143360
// and needs one. A side left undeclared comes from the camera: width 128 alone against 96x96 makes
// the target 96x128. With a camera side of 0 neither the aspect nor the upscale rule applies, but
// an unknown fit is still refused.
TEST(ImageInputResolution, SizeAndFitTable) {
  const std::string name = "model input \"img\": ";
  // The upscale rows turn on each fit's scale. From 100x640 to 224x224 the side ratios are 2.24
  // and 0.35: crop has to cover the target and takes the larger, so it enlarges, while pad has to
  // fit inside and takes the smaller, so it shrinks and is chosen. From 100x120 the ratios are
  // 2.24 and about 1.87, so even pad enlarges and allow_upscale is needed.
  const FitRow rows[] = {
      {"no size: no resize", sized(std::nullopt, std::nullopt), 480, 640, FitMode::Stretch, std::nullopt, ""},
      {"aspect change without fit", sized(224, 224), 480, 640, std::nullopt, std::nullopt,
       name + "target 224x224 changes the env's 480x640 aspect ratio; set fit to 'stretch', 'crop', or 'pad'"},
      {"aspect change with crop", sized(224, 224, {kCrop}), 480, 640, FitMode::Crop, ImageSize{224, 224}, ""},
      {"aspect change with stretch", sized(224, 224, {kStretch}), 480, 640, FitMode::Stretch, ImageSize{224, 224}, ""},
      {"one side below: pad among the fits", sized(224, 224, {kCrop, kPad}), 100, 640, FitMode::Pad,
       ImageSize{224, 224}, ""},
      {"one side below: no pad", sized(224, 224, {kCrop}), 100, 640, std::nullopt, std::nullopt,
       name + "every declared fit would upscale the env's 100x640 image to 224x224; set allow_upscale or declare a "
              "fit that downscales (e.g. 'pad')"},
      {"both sides below", sized(224, 224, {kPad}), 100, 120, std::nullopt, std::nullopt,
       name + "every declared fit would upscale the env's 100x120 image to 224x224; set allow_upscale or declare a "
              "fit that downscales (e.g. 'pad')"},
      {"both sides below, upscale allowed", sized(224, 224, {kCrop}, true), 100, 120, FitMode::Crop,
       ImageSize{224, 224}, ""},
      {"same aspect upscale", sized(512, 512), 256, 256, std::nullopt, std::nullopt,
       name + "target 512x512 upscales the env's 256x256 image; set allow_upscale to interpolate detail that is "
              "not there"},
      {"same aspect upscale allowed", sized(512, 512, {}, true), 256, 256, FitMode::Stretch, ImageSize{512, 512}, ""},
      {"same aspect downscale", sized(240, 320), 480, 640, FitMode::Stretch, ImageSize{240, 320}, ""},
      {"crop kept on an unchanged aspect", sized(240, 320, {kCrop}), 480, 640, FitMode::Crop, ImageSize{240, 320},
       ""},
      {"same aspect crop upscaling", sized(512, 512, {kCrop}), 256, 256, std::nullopt, std::nullopt,
       name + "target 512x512 upscales the env's 256x256 image; set allow_upscale to interpolate detail that is "
              "not there"},
      {"same aspect pad upscaling both sides", sized(512, 512, {kPad}), 256, 256, std::nullopt, std::nullopt,
       name + "target 512x512 upscales the env's 256x256 image; set allow_upscale to interpolate detail that is "
              "not there"},
      {"only the width declared", sized(std::nullopt, 128), 96, 96, std::nullopt, std::nullopt,
       name + "target 96x128 changes the env's 96x96 aspect ratio; set fit to 'stretch', 'crop', or 'pad'"},
      {"unknown fit, unchanged aspect", sized(240, 320, {kCover}), 480, 640, std::nullopt, std::nullopt,
       name + "the declared fit [\"cover\"] names no mode this build recognizes; expected 'stretch', 'crop', or "
              "'pad'"},
      {"unknown fit, aspect change", sized(224, 224, {kCover}), 480, 640, std::nullopt, std::nullopt,
       name + "target 224x224 changes the env's 480x640 aspect ratio and the declared fit [\"cover\"] names no "
              "mode this build recognizes; expected 'stretch', 'crop', or 'pad'"},
      {"unknown entries skipped", sized(224, 224, {kCover, kPad}), 480, 640, FitMode::Pad, ImageSize{224, 224}, ""},
      {"camera of unknown size, no fit", sized(224, 224), 0, 640, FitMode::Stretch, ImageSize{224, 224}, ""},
      {"camera of unknown size, a fit", sized(224, 224, {kPad}), 0, 0, FitMode::Pad, ImageSize{224, 224}, ""},
      {"camera of unknown size, unknown fit", sized(224, 224, {kCover}), 480, 0, std::nullopt, std::nullopt,
       name + "the declared fit [\"cover\"] names no mode this build recognizes; expected 'stretch', 'crop', or "
              "'pad'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto plan = resolve_image_input(row.image, input_path(), cameras({camera("image/primary", row.h, row.w)}));
    if (row.fit) {
      // Keeps the reads below from touching a plan that is not there. A failed ASSERT also ends
      // the whole test, so later rows are not run, while a failed EXPECT lets the loop go on.
      ASSERT_TRUE(plan.has_value()) << plan.error();
      EXPECT_EQ(plan->fit, *row.fit);
      EXPECT_EQ(plan->resize, row.resize);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), row.error);
    }
  }
}

// The input declares no height or width, so the 3x4 camera passes without a resize and the other
// settings can be checked alone.
TEST(ImageInputResolution, ChosenCameraPlanCarriesTheDecisions) {
  JoinedImage cam = camera("image/primary", 3, 4);
  cam.layout = ImageLayout::Chw;
  cam.upside_down = true;
  cam.range = BoundsPair{0, 255};
  Image image = input("image/primary");
  image.normalize = Normalize{true, std::nullopt};
  image.dtype = "float32";
  image.resample = "bilinear_aa";
  image.lead_dims = 2;
  image.stack = 4;
  image.layout = ImageLayout::Chw;
  image.channels = 3;
  auto plan = resolve_image_input(image, input_path(), cameras({cam}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->input_path, input_path());
  EXPECT_EQ(plan->source_path, cam.path);
  EXPECT_EQ(plan->normalize, (PlanRange{0.0, 1.0}));
  EXPECT_EQ(plan->source_range, (PlanRange{0, 255}));
  EXPECT_EQ(plan->resample, "bilinear_aa");
  EXPECT_EQ(plan->dtype, "float32");
  EXPECT_EQ(plan->source_layout, ImageLayout::Chw);
  EXPECT_EQ(plan->layout, ImageLayout::Chw);
  EXPECT_TRUE(plan->flip);
  EXPECT_EQ(plan->lead_dims, 2u);
  EXPECT_EQ(plan->stack, 4u);
  EXPECT_FALSE(plan->rebinding);
  EXPECT_FALSE(plan->blank_frame);
  EXPECT_FALSE(plan->resize);

  // A range is kept as given; equal orientations do not flip.
  image.normalize = Normalize{true, SpecRange{-1, 1}};
  // Both sides are now upside down: flip comes from comparing the two flags, not from copying the
  // camera's.
  image.upside_down = true;
  plan = resolve_image_input(image, input_path(), cameras({cam}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->normalize, (PlanRange{-1, 1}));
  EXPECT_FALSE(plan->flip);
}

TEST(ImageInputResolution, CameraChoice) {
  const ResolutionMaps one = cameras({camera("image/primary", 4, 4)});

  // A known role against the env's only camera: bound to it, recorded.
  auto rebound = resolve_image_input(input("image/wrist"), input_path(), one);
  ASSERT_TRUE(rebound.has_value()) << rebound.error();
  EXPECT_EQ(rebound->rebinding, (CameraRebinding{"image/wrist", "image/primary"}));
  EXPECT_EQ(rebound->source_path, one.cameras.begin()->second.path);
  // A role under "x/" is rebound too, unlike the bare "wrist" in the table below.
  EXPECT_TRUE(resolve_image_input(input("x/side"), input_path(), one).has_value());

  // Optional: a blank frame instead of the rebinding.
  Image optional = input("image/wrist");
  optional.optional = true;
  optional.height = 224, optional.width = 224, optional.channels = 3;
  optional.fill = 9;
  optional.layout = ImageLayout::Chw;
  optional.normalize = Normalize{true, std::nullopt};
  optional.resample = "anything";  // not checked for a blank frame
  optional.dtype = "float32";
  optional.stack = 2;
  auto blank = resolve_image_input(optional, input_path(), one);
  ASSERT_TRUE(blank.has_value()) << blank.error();
  // Compared whole, so whatever is not set here, such as the source path or a rebinding, must stay
  // at its default in the plan. A new plan field that blank frames fill has to be added here.
  ImagePlan expected;
  expected.input_path = input_path();
  expected.blank_frame = BlankFrame{224, 224, 3};
  expected.fill = 9;
  expected.layout = ImageLayout::Chw;
  expected.normalize = PlanRange{0.0, 1.0};
  expected.resample = "anything";
  expected.dtype = "float32";
  expected.stack = 2;
  EXPECT_EQ(*blank, expected);

  // Resolved against maps without a camera: the blank frame does not depend on the environment
  // offering one.
  Image two_cameras_optional = optional;
  two_cameras_optional.role = "image/none";
  EXPECT_TRUE(resolve_image_input(two_cameras_optional, input_path(), ResolutionMaps{}).has_value());

  // The only camera is still present, so the row shows that the unrecognized kind is reported
  // before any rebinding is tried.
  ResolutionMaps unknown_kind = one;
  unknown_kind.unrecognized_kinds.emplace("image/wrist", "depth");
  Image fill_only = input("image/primary");
  fill_only.fill = 3;
  Image no_channels = optional;
  no_channels.channels.reset();
  // No size is declared, so no resize would take place, but the name is checked all the same.
  Image bad_resample = input("image/primary");
  bad_resample.resample = "Bilinear_AA";
  Image bad_dtype = input("image/primary");
  bad_dtype.dtype = "Float32";
  Image one_channel = input("image/primary");
  one_channel.channels = 1;

  struct Row {
    const char* what;
    Image image;
    ResolutionMaps maps;
    std::string error;  // empty: resolves
  };
  const std::string name = "model input \"img\"";
  // The two-camera row passes "image/side" first and expects "image/primary" first in the text;
  // having two cameras also rules out the rebinding.
  const Row rows[] = {
      {"fill without optional", fill_only, one,
       name + ": fill only applies to an optional camera; set optional or drop fill"},
      {"optional without a full size", no_channels, one,
       name + ": an optional image the env does not provide needs height, width, and channels to size the "
              "zero-filled frame"},
      {"role the env tags with an unknown kind", input("image/wrist"), unknown_kind,
       name + " needs role \"image/wrist\" but the env declares it as unrecognized observation kind \"depth\"; "
              "upgrade the runtime"},
      {"two cameras, byte order", input("image/wrist"),
       cameras({camera("image/side", 4, 4), camera("image/primary", 4, 4)}),
       name + " wants an image with role \"image/wrist\" but the env offers [\"image/primary\", \"image/side\"]"},
      {"unregistered role is not rebound", input("wrist"), one,
       name + " wants an image with role \"wrist\" but the env offers [\"image/primary\"]"},
      {"no camera at all", input("image/primary"), ResolutionMaps{},
       name + " wants an image with role \"image/primary\" but the env offers []"},
      {"resample in another case", bad_resample, one,
       name + ": unsupported resample \"Bilinear_AA\"; expected 'bilinear' or 'bilinear_aa'"},
      {"unknown dtype", bad_dtype, one, name + ": unknown dtype \"Float32\""},
      {"channel count differs", one_channel, one,
       name + ": expects 1 channel(s) but the env image has 3; the adapter does not convert between channel "
              "counts (e.g. RGB vs grayscale)"},
      {"channel count unknown on the env side", one_channel, cameras({camera("image/primary", 4, 4, 0)}), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto plan = resolve_image_input(row.image, input_path(), row.maps);
    if (row.error.empty()) {
      EXPECT_TRUE(plan.has_value()) << plan.error();
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), row.error);
    }
  }
}

}  // namespace image_input_resolution_test
}  // namespace tavrel::adapters
