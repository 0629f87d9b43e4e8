/*
 * Turns numeric payloads and tensors into plain arrays: flat float lists, one double per element,
 * or 8-bit pixels. Element reading funnels through tensor_to_f64, which takes the tensor's
 * row-major bytes and switches on the dtype. tensor_to_f32 narrows that result, and
 * flatten_numeric uses it for tensors met while walking nested lists and maps. Pixel output starts
 * from the same doubles, except for uint8 input, whose bytes are copied as they are, and each
 * computed pixel passes through round_to_pixel.
 */
#include "adapters/value_numeric.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "spaces/float16.h"

namespace tavrel::adapters {

// On a big-endian host the stored bytes 01 00 would read as the uint16 256 instead of 1, so such a
// build is stopped here.
static_assert(std::endian::native == std::endian::little,
              "element bytes are read in place as little-endian numbers");

namespace {

// T must have the stored element's width, because the count comes from it: 8 bytes give four
// uint16 values or two floats. Integers beyond 2^53 in magnitude may round, since a double has 53
// significant bits.
template <class T>
void widen_elements(std::span<const std::byte> bytes, std::vector<double>& out) {
  const std::size_t n = bytes.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    // Copied rather than read through a T pointer, which would need aligned bytes and break the
    // aliasing rules.
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(v);
  }
}

std::byte pixel_from_double(double v) { return std::byte{round_to_pixel(v)}; }

// Appends to `out` depth first, so nested lists flatten in reading order. When a later item fails,
// numbers from earlier items are already in `out`; flatten_numeric drops that vector and passes on
// just the text.
std::expected<void, std::string> flatten_numeric_into(const Value& value, std::vector<float>& out) {
  switch (value.kind()) {
    case ValueKind::Tensor: {
      const std::vector<float> elements = tensor_to_f32(*value.as_tensor());
      out.insert(out.end(), elements.begin(), elements.end());
      return {};
    }
    case ValueKind::Number:
      out.push_back(static_cast<float>(*value.as_number()));
      return {};
    case ValueKind::List:
      for (const Value& item : *value.as_list()) {
        if (auto ok = flatten_numeric_into(item, out); !ok) return ok;
      }
      return {};
    case ValueKind::Map: {
      const ValueMap& members = *value.as_map();
      // The member is walked like a top-level value, so a map found under "data" needs a "data"
      // key of its own.
      if (auto it = members.find("data"); it != members.end()) {
        return flatten_numeric_into(it->second, out);
      }
      std::string keys;
      for (const auto& [key, member] : members) {
        if (!keys.empty()) keys += ", ";
        keys += key;
      }
      return std::unexpected("expected numeric payload mapping with a 'data' key, got keys [" +
                             keys + "]");
    }
    case ValueKind::Text:
      return std::unexpected(std::string("expected a numeric value, got text"));
    case ValueKind::Bytes:
      return std::unexpected(std::string("bytes values are only valid for image adapter inputs"));
  }
  // Each case above returns, so this is reached just for a kind without a case, and it adds no
  // numbers.
  return {};
}

}  // namespace

std::uint8_t round_to_pixel(double v) {
  // Written as !(v > 0.0) rather than v <= 0.0 so that NaN, for which both comparisons are false,
  // lands here too; converting NaN to an integer is undefined.
  if (!(v > 0.0)) return 0;
  // Also catches +infinity. What remains lies strictly between 0 and 255, so the rounded result
  // fits a byte: 254.5 gives 254 and 254.6 gives 255.
  if (v >= 255.0) return 255;
  // The default rounding mode is to nearest, ties to even.
  return static_cast<std::uint8_t>(std::nearbyint(v));
}

std::vector<double> tensor_to_f64(const spaces::Tensor& tensor) {
  // Kept in a named local because it may hold a gathered copy of a strided tensor, and the span
  // below points into it.
  const spaces::ContiguousBytes contiguous = spaces::contiguous_bytes(tensor);
  const std::span<const std::byte> bytes = contiguous.span();
  std::vector<double> out;
  switch (tensor.dtype()) {
    case spaces::DType::Bool:
      out.resize(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = bytes[i] != std::byte{0} ? 1.0 : 0.0;
      break;
    case spaces::DType::Uint8: widen_elements<std::uint8_t>(bytes, out); break;
    case spaces::DType::Uint16: widen_elements<std::uint16_t>(bytes, out); break;
    case spaces::DType::Uint32: widen_elements<std::uint32_t>(bytes, out); break;
    case spaces::DType::Uint64: widen_elements<std::uint64_t>(bytes, out); break;
    case spaces::DType::Int8: widen_elements<std::int8_t>(bytes, out); break;
    case spaces::DType::Int16: widen_elements<std::int16_t>(bytes, out); break;
    case spaces::DType::Int32: widen_elements<std::int32_t>(bytes, out); break;
    case spaces::DType::Int64: widen_elements<std::int64_t>(bytes, out); break;
    case spaces::DType::Float16: {
      const std::size_t n = bytes.size() / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, bytes.data() + 2 * i, 2);
        out[i] = spaces::float16_to_double(h);
      }
      break;
    }
    case spaces::DType::Float32: widen_elements<float>(bytes, out); break;
    case spaces::DType::Float64: widen_elements<double>(bytes, out); break;
    case spaces::DType::Unspecified:
    case spaces::DType::Invalid: break;  // no such tensor can be built
  }
  return out;
}

std::vector<float> tensor_to_f32(const spaces::Tensor& tensor) {
  const std::vector<double> wide = tensor_to_f64(tensor);
  std::vector<float> out(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<float>(wide[i]);
  return out;
}

std::expected<std::vector<float>, std::string> flatten_numeric(const Value& value) {
  std::vector<float> out;
  if (auto ok = flatten_numeric_into(value, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

spaces::Bytes tensor_to_image_bytes(const spaces::Tensor& tensor,
                                                std::optional<std::pair<double, double>> range) {
  if (tensor.dtype() == spaces::DType::Uint8) {
    const spaces::ContiguousBytes bytes = spaces::contiguous_bytes(tensor);
    return spaces::Bytes(bytes.span().begin(), bytes.span().end());
  }
  const std::vector<double> values = tensor_to_f64(tensor);
  spaces::Bytes out(values.size());
  if (!spaces::is_float_dtype(tensor.dtype())) {
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = pixel_from_double(values[i]);
    return out;
  }
  // A NaN bound fails max > min and so leaves the values unmapped.
  const bool remap = range.has_value() && range->second > range->first;
  for (std::size_t i = 0; i < values.size(); ++i) {
    double x = values[i];
    // With range (0, 2), 1.5 becomes 0.75, then 191.25, stored as 191. Values outside the range
    // stay outside 0 to 1 here and are clamped after scaling.
    if (remap) x = (x - range->first) / (range->second - range->first);
    out[i] = pixel_from_double(x * 255.0);
  }
  return out;
}

std::expected<spaces::ContiguousBytes, std::string> image_u8_bytes(const spaces::Tensor& tensor) {
  if (tensor.dtype() != spaces::DType::Uint8) {
    return std::unexpected(std::string("resize expects uint8 image data"));
  }
  return spaces::contiguous_bytes(tensor);
}

}  // namespace tavrel::adapters
