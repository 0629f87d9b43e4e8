// A plain per-pixel resize written straight from the resampling formulas,
// with no tables and no separable passes: each output sample recomputes its
// own source positions and weights. The kernels must equal it byte for byte;
// the benchmark uses it as the naive baseline.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrel::adapters::testing {

// `bytes` must hold h * w * c samples; sample k of pixel (y, x) is at (y * w + x) * c + k.
struct ReferenceImage {
  std::uint64_t h = 0, w = 0, c = 0;
  std::vector<std::uint8_t> bytes;  // row-major HWC
};

inline std::uint8_t reference_round_byte(double v) {
  // NaN is tested by itself because every comparison with it is false, and converting it to an
  // integer is undefined.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 255) return 255;
  // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  return static_cast<std::uint8_t>(std::nearbyint(v));
}

// lo, hi and frac of output index i along an axis of in_len samples.
inline void reference_bilinear_tap(std::uint64_t in_len, std::uint64_t out_len, std::uint64_t i,
                                   std::uint64_t& lo, std::uint64_t& hi, double& frac) {
  // Sample centres sit at half positions. Going from 2 samples to 4, output 1 maps to 2 * 1.5 / 4
  // - 0.5 = 0.25, so lo is 0, hi is 1 and frac is 0.25. Output 0 maps to -0.25, which the clamps
  // turn into sample 0 with frac 0. in_len must be at least 1, or in_len - 1 wraps around.
  const double src = (static_cast<double>(in_len) * (static_cast<double>(i) + 0.5)) /
                         static_cast<double>(out_len) - 0.5;
  double f = std::floor(src);
  f = std::clamp(f, 0.0, static_cast<double>(in_len - 1));
  lo = static_cast<std::uint64_t>(f);
  // At the last sample both taps coincide, so frac no longer matters.
  hi = std::min(lo + 1, in_len - 1);
  frac = std::clamp(src - static_cast<double>(lo), 0.0, 1.0);
}

inline ReferenceImage reference_resize_bilinear(const ReferenceImage& in, std::uint64_t oh,
                                                std::uint64_t ow) {
  ReferenceImage out{oh, ow, in.c, std::vector<std::uint8_t>(oh * ow * in.c)};
  const auto px = [&](std::uint64_t y, std::uint64_t x, std::uint64_t k) {
    return static_cast<double>(in.bytes[(y * in.w + x) * in.c + k]);
  };
  for (std::uint64_t yo = 0; yo < oh; ++yo)
    for (std::uint64_t xo = 0; xo < ow; ++xo)
      for (std::uint64_t k = 0; k < in.c; ++k) {
        std::uint64_t y0, y1, x0, x1;
        double fy, fx;
        reference_bilinear_tap(in.h, oh, yo, y0, y1, fy);
        reference_bilinear_tap(in.w, ow, xo, x0, x1, fx);
        // Floating-point sums depend on grouping, so reordering these terms could move a result
        // across a rounding half and change a byte.
        const double v = (px(y1, x1, k) * fx + px(y1, x0, k) * (1 - fx)) * fy +
                         (px(y0, x1, k) * fx + px(y0, x0, k) * (1 - fx)) * (1 - fy);
        out.bytes[(yo * ow + xo) * in.c + k] = reference_round_byte(v);
      }
  return out;
}

// The first source index and the normalised tent weights of output index i.
inline std::vector<double> reference_tent(std::uint64_t in_len, std::uint64_t out_len,
                                          std::uint64_t i, std::uint64_t& first) {
  const double scale = static_cast<double>(in_len) / static_cast<double>(out_len);
  // When enlarging, the tent keeps a half-width of 1 source sample; when shrinking, it widens with
  // the scale so that skipped samples still count.
  const double support = std::max(scale, 1.0);
  const double center = (static_cast<double>(i) + 0.5) * scale;
  const double s = std::trunc(center - support + 0.5);
  const std::uint64_t start = s <= 0 ? 0 : static_cast<std::uint64_t>(s);
  // Reducing 4 samples to 2, output 0 has scale 2, support 2 and centre 1, so it covers samples 0
  // to 2 with weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
  const std::uint64_t end =
      std::min(static_cast<std::uint64_t>(std::max(0.0, std::trunc(center + support + 0.5))), in_len);
  std::vector<double> weights;
  double total = -0.0;
  for (std::uint64_t x = start; x < end; ++x) {
    weights.push_back(std::max(0.0, 1 - std::abs((static_cast<double>(x) + 0.5 - center) / support)));
    total += weights.back();
  }
  // Without a positive total there is nothing to normalise, and dividing would give NaN.
  if (total > 0)
    for (double& wt : weights) wt /= total;
  first = start;
  return weights;
}

inline ReferenceImage reference_resize_bilinear_aa(const ReferenceImage& in, std::uint64_t oh,
                                                   std::uint64_t ow) {
  ReferenceImage out{oh, ow, in.c, std::vector<std::uint8_t>(oh * ow * in.c)};
  for (std::uint64_t yo = 0; yo < oh; ++yo)
    for (std::uint64_t xo = 0; xo < ow; ++xo)
      for (std::uint64_t k = 0; k < in.c; ++k) {
        std::uint64_t sy, sx;
        const std::vector<double> wy = reference_tent(in.h, oh, yo, sy);
        const std::vector<double> wx = reference_tent(in.w, ow, xo, sx);
        double v = 0.0;
        for (std::size_t j = 0; j < wy.size(); ++j) {
          double row = 0.0;
          for (std::size_t i = 0; i < wx.size(); ++i) {
            // Weight i belongs to source column sx + i and weight j to row sy + j.
            row += static_cast<double>(in.bytes[((sy + j) * in.w + sx + i) * in.c + k]) * wx[i];
          }
          v += row * wy[j];
        }
        out.bytes[(yo * ow + xo) * in.c + k] = reference_round_byte(v);
      }
  return out;
}

}  // namespace tavrel::adapters::testing
