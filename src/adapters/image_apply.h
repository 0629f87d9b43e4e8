// Image application: one camera observation (or a blank frame) turned into
// the tensor an image input of the model expects.
//
// The camera may be an array of any dtype, strides and layout, or encoded
// PNG/JPEG bytes. The pipeline brings it to 8-bit HWC, turns it by 180
// degrees when the camera's orientation differs from the model's, fits it to
// the model's size (stretch, crop or pad), then produces the model's dtype,
// value range, layout and leading unit axes. The channel count is never
// changed here; matching it is plan resolution's concern. Every function is
// pure: it reads an immutable plan and the caller's observation, so lanes and
// routes may run it in parallel.
#pragma once

#include <expected>
#include <string>

#include "adapters/adapter_plan.h"
#include "adapters/adapter_value.h"
#include "adapters/image_layout.h"
#include "spaces/tensor.h"

namespace tavrel::adapters {

// The model input for `plan` from this step's observation, as a Tensor
// value. In order:
// - a blank frame: a uint8 [height, width, channels] tensor of `fill` bytes
//   (the image buffer limit text when too large), straight to finish_image;
// - the source: resolve_observation_path's texts unchanged;
// - to 8 bits: a contiguous uint8 array is used as it is, sharing its storage;
//   any other array through tensor_to_image_bytes with source_range; bytes
//   are decoded ("could not decode image bytes: {decoder message}"); anything
//   else is "expected an image array observation value or encoded image
//   bytes";
// - source layout to HWC, the 180-degree turn when `flip`, the fit when
//   `resize` (the texts of hwc_shape and resize_image unchanged);
// - finish_image.
// A crop or pad refuses a zero source or target height or width with
// resize_image's zero-dimension text before any ratio is taken, and a fitted
// size past 4294967295 with the image buffer limit text rather than handing
// resize_image a size cut to 32 bits. A pad canvas is held to the buffer
// limit before it is allocated; its borders are always 0.
// A contiguous uint8 HWC camera with nothing to change comes back with the
// camera's storage shared: no pixel is copied.
std::expected<Value, std::string> apply_image_plan(const ImagePlan& plan, const ObservationMap& observation);

// `tensor` from layout `from` to layout `to`. Equal layouts give the same
// tensor, shared, with no shape check; otherwise the hwc_shape text (naming
// HWC for a CHW input too) or a new contiguous tensor of the same dtype with
// the axes moved: HWC [H, W, C] to CHW [C, H, W], or back.
std::expected<spaces::Tensor, std::string> convert_image_layout(const spaces::Tensor& tensor, ImageLayout from,
                                                                ImageLayout to);

// The output stage of the camera and blank-frame paths, for an 8-bit HWC
// image: dtype parsed ("unsupported dtype \"{name}\" for an image output");
// with `normalize` [min, max] each byte v becomes ((v / 255) * (max - min)) +
// min in 32-bit floats (bounds narrowed to 32 bits first) and is handed to
// tensor_from_f64, so an integer target refuses non-integral results with
// its text; without it the bytes are cast to the dtype by value (a uint8
// target shares the storage); then HWC to `layout`, and `lead_dims` unit axes
// put in front.
std::expected<spaces::Tensor, std::string> finish_image(const spaces::Tensor& image, const ImagePlan& plan);

}  // namespace tavrel::adapters
