// Resizing 8-bit HWC images: two-tap bilinear with half-pixel centres, and a
// separable triangle filter that widens with the shrink factor (antialiased
// shrinking).
//
// Both kernels accumulate in 64-bit floats, sum in index order and round to
// bytes once at the end (ties to even), so results are the same bit for bit
// wherever they run. Their buffers (the output, and the horizontal pass of
// the antialiased kernel, counted at 8 bytes a sample) are held to the shared
// image buffer limit before anything is allocated. Everything here is a pure
// function of its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spaces/tensor.h"

namespace tavrel::adapters {

struct HwcShape {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  std::uint64_t channels = 0;
};

// The three axes of an HWC shape, a negative entry read as 0. Any other rank
// fails with "expected an HWC image with 3 axes, got shape [{dims}]".
std::expected<HwcShape, std::string> hwc_shape(std::span<const std::int64_t> shape);

// One output row or column of the bilinear kernel: source samples lo and hi
// (hi is lo or lo + 1) and frac, the weight of hi, in [0, 1].
struct BilinearTap {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  double frac = 0;
};

// One tap per output index i: src = (in_len * (i + 0.5)) / out_len - 0.5.
// in_len must be at least 1.
std::vector<BilinearTap> bilinear_taps(std::uint64_t in_len, std::uint64_t out_len);

// One output row or column of the antialiased kernel: the weights of the
// source samples from `start` on (zeros may occur inside the list).
struct FilterWeights {
  std::uint64_t start = 0;
  std::vector<double> weights;
};

// One entry per output index: a tent of half-width `support` around
// (i + 0.5) * scale, normalised to sum 1 when its sum is positive.
std::vector<FilterWeights> antialias_weights(std::uint64_t in_len, std::uint64_t out_len,
                                             double scale, double support);

// Each sample rounded to nearest (ties to even), clamped to [0, 255] (NaN
// gives 0), as a new contiguous uint8 tensor of `shape`, whose element count
// must be samples.size().
spaces::Tensor image_from_samples(std::span<const double> samples, HwcShape shape);

// The two kernels, to out_h x out_w; they fail with the hwc_shape text, "resize
// expects uint8 image data", or the image buffer limit text. Sizes must be
// non-zero (resize_image checks). An image without channels gives an empty
// [out_h, out_w, 0] tensor at once: its buffer counts as 0 bytes, so the tap
// tables, sized by the output alone, must not be built for it.
std::expected<spaces::Tensor, std::string> resize_bilinear(const spaces::Tensor& image,
                                                           std::uint64_t out_h,
                                                           std::uint64_t out_w);
std::expected<spaces::Tensor, std::string> resize_bilinear_aa(const spaces::Tensor& image,
                                                              std::uint64_t out_h,
                                                              std::uint64_t out_w);

// "cannot resize an image with a zero dimension (source {h}x{w}, target
// {th}x{tw})": resize_image's refusal, which the crop and pad fits give too.
std::string resize_zero_dimension_text(std::uint64_t h, std::uint64_t w, std::uint64_t th,
                                       std::uint64_t tw);

// `image` resized to target_h x target_w with `resample` ("bilinear" or
// "bilinear_aa", byte for byte). In order: the hwc_shape text; "cannot resize
// an image with a zero dimension (source {h}x{w}, target {th}x{tw})"; the
// same size returns `image` itself, sharing its storage, whatever `resample`
// says; "unsupported resample \"{text}\"" (debug-quoted); then the kernel's
// own failures.
std::expected<spaces::Tensor, std::string> resize_image(const spaces::Tensor& image,
                                                        std::uint32_t target_h,
                                                        std::uint32_t target_w,
                                                        std::string_view resample);

}  // namespace tavrel::adapters
