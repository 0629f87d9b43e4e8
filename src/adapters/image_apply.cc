#include "adapters/image_apply.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "adapters/image_resample.h"
#include "adapters/observation_lookup.h"
#include "adapters/value_numeric.h"
#include "adapters/value_tensor_build.h"
#include "base/debug_quote.h"
#include "base/image_buffer_limit.h"
#include "base/image_decode.h"
#include "spaces/dtype.h"
#include "spaces/tensor_gather.h"
#include "spaces/tensor_ops.h"

// The layout change, the turn and the crop window are copies in a fixed
// order, written as direct loops rather than through a list of element
// indices: the list would hold 8 bytes per element, eight times the picture
// itself, for a picture that may be as large as the image buffer limit.

namespace tavrel::adapters {

namespace {

std::vector<std::int64_t> image_apply_shape(std::uint64_t h, std::uint64_t w, std::uint64_t c) {
  return {static_cast<std::int64_t>(h), static_cast<std::int64_t>(w), static_cast<std::int64_t>(c)};
}

// Element (i, j) of a rows x cols matrix of N-byte elements goes to (j, i):
// HWC to CHW is the transpose of [H*W, C], CHW to HWC that of [C, H*W].
template <std::size_t N>
void image_apply_transpose(const std::byte* src, std::byte* dst, std::uint64_t rows, std::uint64_t cols) {
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::byte* row = src + i * cols * N;
    for (std::uint64_t j = 0; j < cols; ++j) std::memcpy(dst + (j * rows + i) * N, row + j * N, N);
  }
}

void image_apply_transpose_elements(const std::byte* src, std::byte* dst, std::uint64_t rows,
                                    std::uint64_t cols, std::size_t element) {
  switch (element) {
    case 1: return image_apply_transpose<1>(src, dst, rows, cols);
    case 2: return image_apply_transpose<2>(src, dst, rows, cols);
    case 4: return image_apply_transpose<4>(src, dst, rows, cols);
    default: return image_apply_transpose<8>(src, dst, rows, cols);
  }
}

// A round of a fitted size: to nearest with ties away from zero, saturated
// to an unsigned 64-bit count (negative and NaN give 0).
std::uint64_t image_fit_round(double x) {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::expected<spaces::Tensor, std::string> image_apply_u8_tensor(spaces::Bytes bytes, std::uint64_t h,
                                                                 std::uint64_t w, std::uint64_t c) {
  return tensor_from_u8(std::move(bytes), image_apply_shape(h, w, c));
}

// Step 3: the source value as a uint8 tensor.
std::expected<spaces::Tensor, std::string> image_to_u8(const Value& value, const ImagePlan& plan) {
  if (const spaces::Tensor* tensor = value.as_tensor()) {
    if (tensor->dtype() == spaces::DType::Uint8 && spaces::tensor_is_contiguous(*tensor)) return *tensor;
    return tensor_from_u8(tensor_to_image_bytes(*tensor, plan.source_range), tensor->shape());
  }
  if (const spaces::Bytes* bytes = value.as_bytes()) {
    auto decoded = base::decode_image(*bytes);
    if (!decoded) return std::unexpected("could not decode image bytes: " + decoded.error());
    return image_apply_u8_tensor(std::move(decoded->pixels), decoded->height, decoded->width,
                                 decoded->channels);
  }
  return std::unexpected(std::string("expected an image array observation value or encoded image bytes"));
}

// Output pixel (r, x) is input pixel (h - 1 - r, w - 1 - x): in row-major
// order that is the pixel sequence reversed, each pixel's channels kept.
std::expected<spaces::Tensor, std::string> image_turn_half(const spaces::Tensor& image) {
  auto shape = hwc_shape(image.shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto bytes = image_u8_bytes(image);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto [h, w, c] = *shape;
  const std::uint64_t pixels = h * w;
  spaces::Bytes out(bytes->size());
  const std::byte* src = bytes->data();
  if (c == 1) {
    std::reverse_copy(src, src + pixels, out.data());
  } else {
    for (std::uint64_t p = 0; p < pixels; ++p) std::memcpy(out.data() + p * c, src + (pixels - 1 - p) * c, c);
  }
  return image_apply_u8_tensor(std::move(out), h, w, c);
}

// Scale to cover the target, then the centred th x tw window.
std::expected<spaces::Tensor, std::string> image_fit_crop(const spaces::Tensor& image, HwcShape in,
                                                          ImageSize target, std::string_view resample) {
  const double s = std::fmax(static_cast<double>(target.height) / static_cast<double>(in.height),
                             static_cast<double>(target.width) / static_cast<double>(in.width));
  const std::uint64_t nh = std::max<std::uint64_t>(image_fit_round(static_cast<double>(in.height) * s), target.height);
  const std::uint64_t nw = std::max<std::uint64_t>(image_fit_round(static_cast<double>(in.width) * s), target.width);
  // A size cut to its low 32 bits would make a smaller picture than the
  // window below reads from.
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (nh > kMaxSide || nw > kMaxSide) return std::unexpected(base::image_buffer_limit_text(nh, nw, in.channels));
  auto resized = resize_image(image, static_cast<std::uint32_t>(nh), static_cast<std::uint32_t>(nw), resample);
  if (!resized) return std::unexpected(std::move(resized.error()));
  auto shape = hwc_shape(resized->shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto bytes = image_u8_bytes(*resized);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // resize_image returns exactly nh x nw, both at least the target.
  const auto [big_h, big_w, c] = *shape;
  const std::uint64_t top = (big_h - target.height) / 2;
  const std::uint64_t left = (big_w - target.width) / 2;
  const std::uint64_t run = std::uint64_t{target.width} * c;
  spaces::Bytes out(std::uint64_t{target.height} * run);
  for (std::uint64_t r = 0; r < target.height; ++r) {
    std::memcpy(out.data() + r * run, bytes->data() + ((top + r) * big_w + left) * c, run);
  }
  return image_apply_u8_tensor(std::move(out), target.height, target.width, c);
}

// Scale to fit inside the target, then centre it on a zero canvas.
std::expected<spaces::Tensor, std::string> image_fit_pad(const spaces::Tensor& image, HwcShape in,
                                                         ImageSize target, std::string_view resample) {
  const double s = std::fmin(static_cast<double>(target.height) / static_cast<double>(in.height),
                             static_cast<double>(target.width) / static_cast<double>(in.width));
  const std::uint64_t nh =
      std::clamp<std::uint64_t>(image_fit_round(static_cast<double>(in.height) * s), 1, target.height);
  const std::uint64_t nw =
      std::clamp<std::uint64_t>(image_fit_round(static_cast<double>(in.width) * s), 1, target.width);
  auto resized = resize_image(image, static_cast<std::uint32_t>(nh), static_cast<std::uint32_t>(nw), resample);
  if (!resized) return std::unexpected(std::move(resized.error()));
  auto shape = hwc_shape(resized->shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto bytes = image_u8_bytes(*resized);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto [small_h, small_w, c] = *shape;
  if (auto over = base::check_image_buffer(target.height, target.width, c)) return std::unexpected(std::move(*over));
  const std::uint64_t top = (target.height - small_h) / 2;
  const std::uint64_t left = (target.width - small_w) / 2;
  const std::uint64_t run = small_w * c;
  spaces::Bytes out(std::uint64_t{target.height} * target.width * c);  // zeros: the borders
  for (std::uint64_t y = 0; y < small_h; ++y) {
    std::memcpy(out.data() + ((top + y) * target.width + left) * c, bytes->data() + y * run, run);
  }
  return image_apply_u8_tensor(std::move(out), target.height, target.width, c);
}

// Step 6.
std::expected<spaces::Tensor, std::string> image_fit(const spaces::Tensor& image, const ImagePlan& plan) {
  const ImageSize target = *plan.resize;
  if (plan.fit == FitMode::Stretch) return resize_image(image, target.height, target.width, plan.resample);
  auto shape = hwc_shape(image.shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  // A zero side would reach the ratios below as an infinity or a NaN.
  if (shape->height == 0 || shape->width == 0 || target.height == 0 || target.width == 0) {
    return std::unexpected(resize_zero_dimension_text(shape->height, shape->width, target.height, target.width));
  }
  if (plan.fit == FitMode::Crop) return image_fit_crop(image, *shape, target, plan.resample);
  return image_fit_pad(image, *shape, target, plan.resample);
}

// With normalize, byte v becomes ((v / 255) * (max - min)) + min in 32-bit
// floats. A uint8 image has 256 possible inputs, so each is computed once.
std::expected<spaces::Tensor, std::string> image_normalized(const spaces::Tensor& image, PlanRange range,
                                                            spaces::DType dtype) {
  const float lo = static_cast<float>(range.first);
  const float hi = static_cast<float>(range.second);
  const auto map = [&](float v) { return ((v / 255.0f) * (hi - lo)) + lo; };
  if (image.dtype() != spaces::DType::Uint8) {
    const std::vector<float> in = tensor_to_f32(image);
    std::vector<double> values(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) values[i] = static_cast<double>(map(in[i]));
    return tensor_from_f64(std::move(values), image.shape(), dtype);
  }
  std::array<float, 256> table{};
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = map(static_cast<float>(v));
  const spaces::ContiguousBytes bytes = spaces::contiguous_bytes(image);
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  // tensor_from_f64 would round the widened values back to the same floats
  // (float32) or keep them (float64); the two common targets skip that list.
  if (dtype == spaces::DType::Float32 || dtype == spaces::DType::Float64) {
    spaces::Bytes out(n * spaces::element_size(dtype));
    if (dtype == spaces::DType::Float32) {
      for (std::size_t i = 0; i < n; ++i) std::memcpy(out.data() + i * sizeof(float), &table[src[i]], sizeof(float));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const double d = table[src[i]];
        std::memcpy(out.data() + i * sizeof(double), &d, sizeof d);
      }
    }
    auto tensor = spaces::tensor_from_vec(std::move(out), image.shape(), dtype);
    if (!tensor) return std::unexpected(tensor.error().message());
    return std::move(*tensor);
  }
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(table[src[i]]);
  return tensor_from_f64(std::move(values), image.shape(), dtype);
}

}  // namespace

std::expected<spaces::Tensor, std::string> convert_image_layout(const spaces::Tensor& tensor, ImageLayout from,
                                                                ImageLayout to) {
  if (from == to) return tensor;
  auto shape = hwc_shape(tensor.shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  const auto [a, b, c] = *shape;
  const spaces::ContiguousBytes bytes = spaces::contiguous_bytes(tensor);
  const std::size_t element = spaces::element_size(tensor.dtype());
  spaces::Bytes out(bytes.size());
  std::vector<std::int64_t> new_shape;
  if (from == ImageLayout::Hwc) {
    // [H, W, C] -> [C, H, W]
    image_apply_transpose_elements(bytes.data(), out.data(), a * b, c, element);
    new_shape = image_apply_shape(c, a, b);
  } else {
    // [C, H, W] -> [H, W, C]
    image_apply_transpose_elements(bytes.data(), out.data(), a, b * c, element);
    new_shape = image_apply_shape(b, c, a);
  }
  auto result = spaces::tensor_from_vec(std::move(out), std::move(new_shape), tensor.dtype());
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

std::expected<spaces::Tensor, std::string> finish_image(const spaces::Tensor& image, const ImagePlan& plan) {
  const spaces::DType dtype = spaces::parse_dtype(plan.dtype);
  if (dtype == spaces::DType::Invalid) {
    return std::unexpected("unsupported dtype " + base::debug_quote(plan.dtype) + " for an image output");
  }
  auto values = plan.normalize ? image_normalized(image, *plan.normalize, dtype) : cast_tensor(image, dtype);
  if (!values) return std::unexpected(std::move(values.error()));
  auto laid = convert_image_layout(*values, ImageLayout::Hwc, plan.layout);
  if (!laid) return std::unexpected(std::move(laid.error()));
  if (plan.lead_dims == 0) return std::move(*laid);
  std::vector<std::int64_t> shape(plan.lead_dims, 1);
  shape.insert(shape.end(), laid->shape().begin(), laid->shape().end());
  auto reshaped = spaces::tensor_reshape(*laid, shape);
  if (!reshaped) return std::unexpected(reshaped.error().message());
  return std::move(*reshaped);
}

std::expected<Value, std::string> apply_image_plan(const ImagePlan& plan, const ObservationMap& observation) {
  std::expected<spaces::Tensor, std::string> image = std::unexpected(std::string());
  if (const auto& blank = plan.blank_frame) {
    if (auto over = base::check_image_buffer(blank->height, blank->width, blank->channels)) {
      return std::unexpected(std::move(*over));
    }
    spaces::Bytes bytes(std::uint64_t{blank->height} * blank->width * blank->channels, std::byte{plan.fill});
    image = image_apply_u8_tensor(std::move(bytes), blank->height, blank->width, blank->channels);
  } else {
    auto source = resolve_observation_path(observation, plan.source_path);
    if (!source) return std::unexpected(std::move(source.error()));
    image = image_to_u8(**source, plan);
    if (image) image = convert_image_layout(*image, plan.source_layout, ImageLayout::Hwc);
    if (image && plan.flip) image = image_turn_half(*image);
    if (image && plan.resize) image = image_fit(*image, plan);
  }
  if (!image) return std::unexpected(std::move(image.error()));
  auto finished = finish_image(*image, plan);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return Value::tensor(std::move(*finished));
}

}  // namespace tavrel::adapters
