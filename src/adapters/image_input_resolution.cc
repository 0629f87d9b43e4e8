/*
 * Turns a model's declared image input into an ImagePlan, or into an error text that names the
 * input. resolve_image_input picks the source: the camera with the same role, else a lone camera
 * standing in for a known role, else a blank frame if the input is optional. camera_image_plan
 * then checks the input against the camera and asks choose_image_fit for the target size and fit
 * mode. No pixels are touched here; mismatches are refused while planning instead of at each step.
 */
#include "adapters/image_input_resolution.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/role_registry.h"
#include "base/debug_quote.h"
#include "spaces/dtype.h"

namespace tavrel::adapters {

namespace {

// An empty result means raw byte values. Normalize switched on without a range falls back to 0..1,
// so byte 255 becomes 1.0.
std::optional<PlanRange> image_plan_normalize(const Normalize& n) {
  if (!n.on) return std::nullopt;
  if (n.range) return PlanRange{n.range->min, n.range->max};
  return PlanRange{0.0, 1.0};
}

// The fields both kinds of image plan take from the input alone.
ImagePlan image_plan_base(const Image& input, const NodePath& path) {
  // Source, size, fit and blank frame are left for the callers to fill in.
  ImagePlan plan;
  plan.input_path = path;
  plan.normalize = image_plan_normalize(input.normalize);
  plan.resample = input.resample;
  plan.dtype = input.dtype;
  plan.lead_dims = input.lead_dims;
  plan.stack = input.stack;
  plan.layout = input.layout;
  plan.fill = input.fill.value_or(0);
  return plan;
}

struct ImageFitChoice {
  std::optional<ImageSize> resize;
  FitMode fit = FitMode::Stretch;
};

// The size and fit table, for a camera of h x w.
std::expected<ImageFitChoice, std::string> choose_image_fit(const Image& input, const std::string& name,
                                                            std::uint64_t h, std::uint64_t w) {
  // An input that declares neither side takes the camera's size as it is: resize stays empty, and
  // fit and upscale rules are not consulted.
  if (!input.height && !input.width) return ImageFitChoice{};
  // A side left out is taken from the camera. Declaring only height 224 for a 480x640 camera gives
  // 224x640, which changes the aspect ratio and so needs a declared fit.
  const std::uint64_t th = input.height ? *input.height : h;
  const std::uint64_t tw = input.width ? *input.width : w;
  const ImageSize resize{static_cast<std::uint32_t>(th), static_cast<std::uint32_t>(tw)};

  // `recognized` keeps the declared order, so its front is the model's first usable choice.
  // `declared` also keeps names this build does not know, for the error texts.
  std::vector<FitMode> recognized;
  std::vector<std::string> declared;
  if (input.fit) {
    for (const FitEntry& entry : input.fit->entries) {
      declared.emplace_back(entry.text());
      if (const FitMode* m = entry.known()) recognized.push_back(*m);
    }
  }
  const std::string fit_list = format_name_list(declared);
  const auto upscale = [&] {
    return fmt::format(
        "model input {}: target {}x{} upscales the env's {}x{} image; set allow_upscale to interpolate detail "
        "that is not there",
        name, th, tw, h, w);
  };
  const auto declared_fit = [&] {
    return fmt::format(
        "model input {}: the declared fit {} names no mode this build recognizes; expected 'stretch', 'crop', or "
        "'pad'",
        name, fit_list);
  };
  const auto every_fit = [&] {
    return fmt::format(
        "model input {}: every declared fit would upscale the env's {}x{} image to {}x{}; set allow_upscale or "
        "declare a fit that downscales (e.g. 'pad')",
        name, h, w, th, tw);
  };
  const auto chosen = [&](FitMode m) -> std::expected<ImageFitChoice, std::string> {
    return ImageFitChoice{resize, m};
  };
  const bool h_below = h < th, w_below = w < tw;

  // A zero side means there is no ratio to compare and no upscale to detect, so the first
  // recognized fit is taken, or stretch when none is declared.
  if (h == 0 || w == 0) {
    if (!input.fit) return chosen(FitMode::Stretch);
    if (recognized.empty()) return std::unexpected(declared_fit());
    return chosen(recognized.front());
  }
  // Ratios are compared by cross-multiplying, which avoids rounding: for 480x640 to 240x320 both
  // products are 153600, while for 224x224 they are 107520 and 143360. With equal ratios either
  // both sides grow or neither does.
  if (tw * h == th * w) {
    if (!input.fit) {
      if (!input.allow_upscale && (h_below || w_below)) return std::unexpected(upscale());
      return chosen(FitMode::Stretch);
    }
    if (recognized.empty()) return std::unexpected(declared_fit());
    const FitMode m = recognized.front();
    if (input.allow_upscale) return chosen(m);
    if (m == FitMode::Pad) {
      if (h_below && w_below) return std::unexpected(upscale());
      return chosen(m);
    }
    if (h_below || w_below) return std::unexpected(upscale());
    return chosen(m);
  }
  // Each mode would give a different picture here, so the model has to name one.
  if (!input.fit) {
    return std::unexpected(fmt::format(
        "model input {}: target {}x{} changes the env's {}x{} aspect ratio; set fit to 'stretch', 'crop', or 'pad'",
        name, th, tw, h, w));
  }
  if (recognized.empty()) {
    return std::unexpected(fmt::format(
        "model input {}: target {}x{} changes the env's {}x{} aspect ratio and the declared fit {} names no mode "
        "this build recognizes; expected 'stretch', 'crop', or 'pad'",
        name, th, tw, h, w, fit_list));
  }
  // When neither side grows, no mode enlarges the picture, so the declared order decides.
  if (input.allow_upscale || (!h_below && !w_below)) return chosen(recognized.front());
  // If just one side grows, pad still avoids enlarging because it scales by the smaller ratio:
  // 480x640 into 600x320 uses min(1.25, 0.5), a 240x320 picture on the canvas. Pad therefore wins
  // even when declared after crop or stretch.
  if (h_below != w_below && std::ranges::find(recognized, FitMode::Pad) != recognized.end()) {
    return chosen(FitMode::Pad);
  }
  return std::unexpected(every_fit());
}

std::expected<ImagePlan, std::string> camera_image_plan(const Image& input, const NodePath& path,
                                                        const std::string& name, const JoinedImage& camera,
                                                        std::optional<CameraRebinding> rebinding) {
  if (input.resample != "bilinear" && input.resample != "bilinear_aa") {
    return std::unexpected(fmt::format("model input {}: unsupported resample {}; expected 'bilinear' or 'bilinear_aa'",
                                       name, base::debug_quote(input.resample)));
  }
  if (spaces::parse_dtype(input.dtype) == spaces::DType::Invalid) {
    return std::unexpected(fmt::format("model input {}: unknown dtype {}", name, base::debug_quote(input.dtype)));
  }
  // Channels are compared only when both sides state them; a camera count of 0 counts as not
  // stated.
  if (input.channels && camera.channels != 0 && *input.channels != camera.channels) {
    return std::unexpected(fmt::format(
        "model input {}: expects {} channel(s) but the env image has {}; the adapter does not convert between "
        "channel counts (e.g. RGB vs grayscale)",
        name, *input.channels, camera.channels));
  }
  auto fit = choose_image_fit(input, name, camera.height, camera.width);
  if (!fit) return std::unexpected(std::move(fit.error()));
  ImagePlan plan = image_plan_base(input, path);
  plan.source_path = camera.path;
  plan.source_range = camera.range;
  plan.rebinding = std::move(rebinding);
  plan.resize = fit->resize;
  plan.fit = fit->fit;
  plan.source_layout = camera.layout;
  // The turn is needed only when the orientations differ; if both are upside down the picture
  // already matches.
  plan.flip = camera.upside_down != input.upside_down;
  return plan;
}

}  // namespace

std::expected<ImagePlan, std::string> resolve_image_input(const Image& input, const NodePath& path,
                                                          const ResolutionMaps& maps) {
  const std::string name = base::debug_quote(path.display());
  // Checked before any camera lookup, so a stray fill is refused even when the camera exists.
  if (input.fill && !input.optional) {
    return std::unexpected(
        fmt::format("model input {}: fill only applies to an optional camera; set optional or drop fill", name));
  }
  if (const auto found = maps.cameras.find(input.role); found != maps.cameras.end()) {
    return camera_image_plan(input, path, name, found->second, std::nullopt);
  }
  // Runs only after the exact match failed, so a role outside the registry is still accepted when
  // the env offers a camera under that same name.
  if (auto ok = check_unrecognized_role(maps, path, input.role); !ok) return std::unexpected(std::move(ok.error()));
  // Optional inputs are kept out: they get a blank frame rather than a camera of another role. The
  // rebinding records the role asked for and the role used.
  if (maps.cameras.size() == 1 && !input.optional && is_known_role(input.role)) {
    const JoinedImage& only = maps.cameras.begin()->second;
    return camera_image_plan(input, path, name, only, CameraRebinding{input.role, only.role});
  }
  if (input.optional) {
    // With no camera to borrow a size from, all three dimensions must come from the input.
    if (!input.height || !input.width || !input.channels) {
      return std::unexpected(fmt::format(
          "model input {}: an optional image the env does not provide needs height, width, and channels to size "
          "the zero-filled frame",
          name));
    }
    ImagePlan plan = image_plan_base(input, path);
    plan.blank_frame = BlankFrame{*input.height, *input.width, *input.channels};
    return plan;
  }
  return std::unexpected(fmt::format("model input {} wants an image with role {} but the env offers {}", name,
                                     base::debug_quote(input.role),
                                     format_name_list(resolution_map_roles(maps.cameras))));
}

}  // namespace tavrel::adapters
