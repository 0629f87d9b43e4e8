/*
 * Resizes 8-bit HWC images with one of two kernels. resize_image is the guarded way in: it checks
 * the axes and zero sizes, hands back an image that already has the target size, and picks the
 * kernel by name. Each kernel refuses oversized buffers, builds one table of source positions and
 * weights per axis from the lengths alone, then applies the tables to the pixels. The kernels do
 * not test for zero sizes, so a direct caller has to.
 */
#include "adapters/image_resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapters/value_numeric.h"
#include "base/debug_quote.h"
#include "base/image_buffer_limit.h"

namespace tavrel::adapters {

namespace {

// floor or trunc result to a signed 64-bit index: saturating, NaN to 0.
std::int64_t resample_index_of(double x) {
  // NaN goes first because both comparisons below are false for it and the cast would be
  // undefined.
  if (std::isnan(x)) return 0;
  // The bound is 2^63, which a double holds exactly; the largest int64 would round up to it. -2^63
  // itself fits, hence the strict comparison on the next line.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// The source bytes and shape both kernels start from.
struct ResampleSource {
  HwcShape shape;
  spaces::ContiguousBytes bytes;
};

std::expected<ResampleSource, std::string> resample_source_of(const spaces::Tensor& image) {
  auto shape = hwc_shape(image.shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto bytes = image_u8_bytes(image);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ResampleSource{*shape, std::move(*bytes)};
}

spaces::Tensor resample_output_tensor(std::vector<std::byte>&& bytes, HwcShape shape) {
  // The caller sized `bytes` from the shape, under the buffer limit, so the
  // tensor checks cannot fail.
  return *spaces::tensor_from_vec(std::move(bytes),
                                  {static_cast<std::int64_t>(shape.height),
                                   static_cast<std::int64_t>(shape.width),
                                   static_cast<std::int64_t>(shape.channels)},
                                  spaces::DType::Uint8);
}

}  // namespace

std::expected<HwcShape, std::string> hwc_shape(std::span<const std::int64_t> shape) {
  if (shape.size() != 3) {
    return std::unexpected(
        fmt::format("expected an HWC image with 3 axes, got shape [{}]", fmt::join(shape, ", ")));
  }
  // A plain cast would turn -1 into 2^64 - 1; read as 0, it ends in resize_image's zero-size
  // refusal or the kernels' no-channels path.
  const auto dim = [](std::int64_t d) { return d < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(d); };
  return HwcShape{dim(shape[0]), dim(shape[1]), dim(shape[2])};
}

// Growing 2 samples to 4 shows the edges. Output 0 lands at 2 * 0.5 / 4 - 0.5 = -0.25, so lo and
// frac are both clamped to 0: sample 0 alone. Output 1 lands at 0.25 and mixes samples 0 and 1 at
// 0.75 and 0.25. Output 3 lands at 1.25, where lo and hi are both 1 and frac no longer matters.
std::vector<BilinearTap> bilinear_taps(std::uint64_t in_len, std::uint64_t out_len) {
  std::vector<BilinearTap> taps(out_len);
  const double in = static_cast<double>(in_len);
  const double out = static_cast<double>(out_len);
  // An in_len of 0 would make this -1 and give the clamp below its bounds in the wrong order,
  // which is undefined.
  const std::int64_t last = static_cast<std::int64_t>(in_len) - 1;
  for (std::uint64_t i = 0; i < out_len; ++i) {
    const double src = (in * (static_cast<double>(i) + 0.5)) / out - 0.5;
    const std::int64_t lo = std::clamp<std::int64_t>(resample_index_of(std::floor(src)), 0, last);
    const std::int64_t hi = std::min(lo + 1, last);
    const double frac = std::clamp(src - static_cast<double>(lo), 0.0, 1.0);
    taps[i] = {static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi), frac};
  }
  return taps;
}

// Shrinking 4 samples to 2 has scale 2 and support 2. Output 0 is centred at 1.0 and covers
// samples 0 to 2 with raw weights 0.75, 0.75 and 0.25; divided by their sum of 1.75 they become
// 3/7, 3/7 and 1/7.
std::vector<FilterWeights> antialias_weights(std::uint64_t in_len, std::uint64_t out_len,
                                             double scale, double support) {
  std::vector<FilterWeights> table(out_len);
  for (std::uint64_t i = 0; i < out_len; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const std::int64_t start = std::max<std::int64_t>(resample_index_of(std::trunc(center - support + 0.5)), 0);
    std::int64_t end = resample_index_of(std::trunc(center + support + 0.5));
    end = std::min(end, static_cast<std::int64_t>(in_len));
    FilterWeights& entry = table[i];
    entry.start = static_cast<std::uint64_t>(start);
    double total = -0.0;
    for (std::int64_t x = start; x < end; ++x) {
      const double w =
          std::max(0.0, 1.0 - std::abs((static_cast<double>(x) + 0.5 - center) / support));
      // Zeros are kept so that weights[j] still belongs to sample start + j.
      entry.weights.push_back(w);
      total += w;
    }
    // Skipping a zero total avoids 0 / 0, which would put NaN in the weights.
    if (total > 0.0) {
      for (double& w : entry.weights) w /= total;
    }
  }
  return table;
}

spaces::Tensor image_from_samples(std::span<const double> samples, HwcShape shape) {
  std::vector<std::byte> bytes(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) bytes[i] = std::byte{round_to_pixel(samples[i])};
  return resample_output_tensor(std::move(bytes), shape);
}

// At most two source rows and two columns feed each output sample, however strong the shrink: from
// 8 to 2 the taps are samples 1, 2 and 5, 6, and the rest are not read.
std::expected<spaces::Tensor, std::string> resize_bilinear(const spaces::Tensor& image,
                                                           std::uint64_t out_h,
                                                           std::uint64_t out_w) {
  auto source = resample_source_of(image);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto [h, w, c] = source->shape;
  if (auto over = base::check_image_buffer(out_h, out_w, c, sizeof(double))) {
    return std::unexpected(std::move(*over));
  }
  if (c == 0) return resample_output_tensor({}, {out_h, out_w, 0});
  const std::vector<BilinearTap> rows = bilinear_taps(h, out_h);
  const std::vector<BilinearTap> cols = bilinear_taps(w, out_w);
  const auto* src = reinterpret_cast<const std::uint8_t*>(source->bytes.data());
  const auto at = [&](std::uint64_t y, std::uint64_t x, std::uint64_t k) {
    return static_cast<double>(src[(y * w + x) * c + k]);
  };
  // Each sample is rounded as it is made: the same bytes as a buffer of
  // samples handed to image_from_samples, without the 8-byte-a-sample buffer.
  std::vector<std::byte> out(out_h * out_w * c);
  std::size_t o = 0;
  for (const BilinearTap& ry : rows) {
    const double fy = ry.frac, gy = 1.0 - ry.frac;
    for (const BilinearTap& rx : cols) {
      const double fx = rx.frac, gx = 1.0 - rx.frac;
      for (std::uint64_t k = 0; k < c; ++k) {
        const double p00 = at(ry.lo, rx.lo, k), p01 = at(ry.lo, rx.hi, k);
        const double p10 = at(ry.hi, rx.lo, k), p11 = at(ry.hi, rx.hi, k);
        // Floating addition depends on order, so regrouping these terms could change the last bit
        // and, near a tie, the rounded byte.
        const double v = (p11 * fx + p10 * gx) * fy + (p01 * fx + p00 * gx) * gy;
        out[o++] = std::byte{round_to_pixel(v)};
      }
    }
  }
  return resample_output_tensor(std::move(out), {out_h, out_w, c});
}

// Filters along the width first, into h x out_w, and then along the height. Holding the middle
// result in doubles avoids rounding twice.
std::expected<spaces::Tensor, std::string> resize_bilinear_aa(const spaces::Tensor& image,
                                                              std::uint64_t out_h,
                                                              std::uint64_t out_w) {
  auto source = resample_source_of(image);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto [h, w, c] = source->shape;
  if (auto over = base::check_image_buffer(out_h, out_w, c, sizeof(double))) {
    return std::unexpected(std::move(*over));
  }
  if (c == 0) return resample_output_tensor({}, {out_h, out_w, 0});
  // When the height shrinks, the middle buffer is larger than the output: 1000 rows to 100 makes
  // it ten times as large, so it needs a check of its own.
  if (auto over = base::check_image_buffer(h, out_w, c, sizeof(double))) {
    return std::unexpected(std::move(*over));
  }
  const double scale_x = static_cast<double>(w) / static_cast<double>(out_w);
  const double scale_y = static_cast<double>(h) / static_cast<double>(out_h);
  // The support grows with the shrink factor, so 640 to 224 reaches about 2.86 source samples to
  // either side; when growing, it stays at 1, a plain linear mix.
  const std::vector<FilterWeights> cols = antialias_weights(w, out_w, scale_x, std::max(scale_x, 1.0));
  const std::vector<FilterWeights> rows = antialias_weights(h, out_h, scale_y, std::max(scale_y, 1.0));
  const auto* src = reinterpret_cast<const std::uint8_t*>(source->bytes.data());

  std::vector<double> tmp(h * out_w * c, 0.0);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + y * w * c;
    double* dst = tmp.data() + y * out_w * c;
    for (const FilterWeights& fw : cols) {
      for (std::uint64_t k = 0; k < c; ++k) {
        double acc = 0.0;
        for (std::size_t j = 0; j < fw.weights.size(); ++j) {
          acc += static_cast<double>(row[(fw.start + j) * c + k]) * fw.weights[j];
        }
        *dst++ = acc;
      }
    }
  }
  std::vector<std::byte> out(out_h * out_w * c);
  const std::uint64_t run = out_w * c;
  for (std::uint64_t yo = 0; yo < out_h; ++yo) {
    const FilterWeights& fw = rows[yo];
    std::byte* dst = out.data() + yo * run;
    for (std::uint64_t i = 0; i < run; ++i) {
      double acc = 0.0;
      for (std::size_t j = 0; j < fw.weights.size(); ++j) {
        acc += tmp[(fw.start + j) * run + i] * fw.weights[j];
      }
      dst[i] = std::byte{round_to_pixel(acc)};
    }
  }
  return resample_output_tensor(std::move(out), {out_h, out_w, c});
}

std::string resize_zero_dimension_text(std::uint64_t h, std::uint64_t w, std::uint64_t th,
                                       std::uint64_t tw) {
  return fmt::format("cannot resize an image with a zero dimension (source {}x{}, target {}x{})", h, w,
                     th, tw);
}

std::expected<spaces::Tensor, std::string> resize_image(const spaces::Tensor& image,
                                                        std::uint32_t target_h,
                                                        std::uint32_t target_w,
                                                        std::string_view resample) {
  auto shape = hwc_shape(image.shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  // A zero source would break the clamp in bilinear_taps, and a zero target would become a
  // divisor. Channels are left out because the kernels handle an image without any.
  if (shape->height == 0 || shape->width == 0 || target_h == 0 || target_w == 0) {
    return std::unexpected(resize_zero_dimension_text(shape->height, shape->width, target_h, target_w));
  }
  // The uint8 check sits in the kernels, so this return comes before it.
  if (shape->height == target_h && shape->width == target_w) return image;
  if (resample == "bilinear") return resize_bilinear(image, target_h, target_w);
  if (resample == "bilinear_aa") return resize_bilinear_aa(image, target_h, target_w);
  return std::unexpected("unsupported resample " + base::debug_quote(resample));
}

}  // namespace tavrel::adapters
