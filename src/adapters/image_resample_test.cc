/*
 * Checks image resizing from the inside out: tap and weight tables against hand-worked fractions,
 * tiny pictures whose bytes can be worked out on paper, and random pictures against a per-pixel
 * reference. Pictures are built from byte lists in row, column, channel order and turned back into
 * such lists, so results compare as plain vectors. Further tests pin the edge cases: unchanged
 * size, zero channels, refusals with their exact text, strided input and the final rounding. The
 * tests share no state, so they can run in any order.
 */
#include "adapters/image_resample.h"

#include <gtest/gtest.h>

#include <random>

#include "adapters/testing/image_resample_reference.h"
#include "adapters/testing/tensor_builders.h"

namespace tavrel::adapters {
namespace image_resample_test {

using testing::u8_tensor;
using testing::u8_values;

struct TableRow {
  std::uint64_t in_len, out_len;
  std::vector<BilinearTap> taps;
  std::vector<FilterWeights> weights;
};

TEST(ImageResample, WorkedTables) {
  const TableRow rows[] = {
      {4, 2, {{0, 1, 0.5}, {2, 3, 0.5}}, {{0, {3.0 / 7, 3.0 / 7, 1.0 / 7}}, {1, {1.0 / 7, 3.0 / 7, 3.0 / 7}}}},
      {2, 4, {{0, 1, 0}, {0, 1, 0.25}, {0, 1, 0.75}, {1, 1, 0.25}},
       {{0, {1}}, {0, {0.75, 0.25}}, {0, {0.25, 0.75}}, {1, {1}}}},
      {3, 2, {{0, 1, 0.25}, {1, 2, 0.75}}, {{0, {0.625, 0.375}}, {1, {0.375, 0.625}}}},
      {5, 3, {{0, 1, 1.0 / 3}, {2, 3, 0}, {3, 4, 2.0 / 3}},
       {{0, {4.0 / 7, 3.0 / 7, 0}}, {1, {2.0 / 9, 5.0 / 9, 2.0 / 9}}, {3, {3.0 / 7, 4.0 / 7}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.in_len << " -> " << row.out_len);
    // Expected taps map output centres to source positions by (i + 0.5) * in / out - 0.5. For 2 ->
    // 4, i = 0 gives -0.25, held at 0. For i = 3 it gives 1.25, so lo is 1 and hi stays at the
    // last index 1; the fraction 0.25 then blends a pixel with itself.
    const auto taps = bilinear_taps(row.in_len, row.out_len);
    // The sizes must match before the loop, because it indexes both lists with the same i.
    ASSERT_EQ(taps.size(), row.taps.size());
    for (std::size_t i = 0; i < taps.size(); ++i) {
      EXPECT_EQ(taps[i].lo, row.taps[i].lo) << i;
      EXPECT_EQ(taps[i].hi, row.taps[i].hi) << i;
      EXPECT_DOUBLE_EQ(taps[i].frac, row.taps[i].frac) << i;
    }
    const double scale = static_cast<double>(row.in_len) / static_cast<double>(row.out_len);
    // The support never drops below one source pixel. For 4 -> 2 it is 2: output 0 is centred at
    // 1.0, the pixels at 0.5, 1.5 and 2.5 get 0.75, 0.75 and 0.25, and dividing by their sum 1.75
    // gives 3/7, 3/7, 1/7.
    const auto weights = antialias_weights(row.in_len, row.out_len, scale, std::max(scale, 1.0));
    ASSERT_EQ(weights.size(), row.weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
      EXPECT_EQ(weights[i].start, row.weights[i].start) << i;
      ASSERT_EQ(weights[i].weights.size(), row.weights[i].weights.size()) << i;
      for (std::size_t j = 0; j < weights[i].weights.size(); ++j) {
        // The table's fractions are exact; the computed 1 - |d / support|
        // may leave a last-bit residue, such as 7.9e-17 for the 5 -> 3 zero.
        EXPECT_NEAR(weights[i].weights[j], row.weights[i].weights[j], 1e-15) << i << "," << j;
      }
    }
  }
}

TEST(ImageResample, SmallImagesRoundTiesToEvenAndRepeatSinglePixels) {
  // 1x2 shrunk to 1x1 averages the pair: 1.5 and 2.5 both round to 2.
  for (auto pair : {std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{2, 3}}) {
    // The first pair rules out truncation, which would turn 1.5 into 1; the second rules out
    // rounding halves up, which would turn 2.5 into 3.
    auto r = resize_image(u8_tensor(pair, {1, 2, 1}), 1, 1, "bilinear");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(u8_values(*r), std::vector<std::uint8_t>{2});
  }
  for (const char* mode : {"bilinear", "bilinear_aa"}) {
    // With a single source pixel there is no neighbour to blend, so all nine output pixels must
    // repeat the pair 9, 200.
    auto r = resize_image(u8_tensor({9, 200}, {1, 1, 2}), 3, 3, mode);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(r->shape(), (std::vector<std::int64_t>{3, 3, 2}));
    std::vector<std::uint8_t> want;
    for (int i = 0; i < 9; ++i) want.insert(want.end(), {9, 200});
    EXPECT_EQ(u8_values(*r), want) << mode;
  }
}

TEST(ImageResample, SameSizeReturnsTheInputItself) {
  const spaces::Tensor image = u8_tensor({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  for (const char* mode : {"bilinear", "nearest", ""}) {
    // The target equals the source's height 1 and width 2. "nearest" and "" pass here although
    // Refusals rejects "nearest" for a real resize, so the size comparison has to come before the
    // mode check.
    auto r = resize_image(image, 1, 2, mode);
    ASSERT_TRUE(r.has_value()) << mode;
    EXPECT_TRUE(r->storage().shares_buffer_with(image.storage())) << mode;
  }
}

TEST(ImageResample, ZeroChannelsGiveAnEmptyPictureOfTheTargetSize) {
  // No sample to compute, so no tap table either: one sized by a 2^24 target
  // would cost hundreds of megabytes for an empty result.
  const spaces::Tensor image = u8_tensor({}, {3, 5, 0});
  for (const char* mode : {"bilinear", "bilinear_aa"}) {
    auto r = resize_image(image, 16777216, 16777216, mode);
    ASSERT_TRUE(r.has_value()) << mode << ": " << r.error();
    // The shape keeps the full target size while the byte count is 2^24 * 2^24 * 0 = 0, so the
    // buffer limit that stops the same target with one channel does not apply.
    EXPECT_EQ(r->shape(), (std::vector<std::int64_t>{16777216, 16777216, 0})) << mode;
  }
}

TEST(ImageResample, Refusals) {
  const spaces::Tensor image = u8_tensor(std::vector<std::uint8_t>(24), {4, 6, 1});
  const spaces::Tensor empty = u8_tensor({}, {0, 6, 1});
  const spaces::Tensor flat = u8_tensor(std::vector<std::uint8_t>(24), {4, 6});
  const spaces::Tensor floats = testing::typed_tensor<float>(spaces::DType::Float32,
                                                             std::vector<float>(24), {4, 6, 1});
  // Each case points at a tensor declared above, so those must outlive the table.
  struct Case {
    const spaces::Tensor* image;
    std::uint32_t th, tw;
    const char* mode;
    const char* text;
  };
  // Some rows also fix the order of checks: a zero target with "nearest" reports the zero
  // dimension, not the mode. In the last row 4 * 33554433 samples at eight bytes each make
  // 1073741856 bytes, 32 over the limit.
  const Case cases[] = {
      {&image, 0, 3, "bilinear", "cannot resize an image with a zero dimension (source 4x6, target 0x3)"},
      {&image, 2, 0, "nearest", "cannot resize an image with a zero dimension (source 4x6, target 2x0)"},
      {&empty, 2, 3, "bilinear", "cannot resize an image with a zero dimension (source 0x6, target 2x3)"},
      {&image, 2, 3, "nearest", "unsupported resample \"nearest\""},
      {&image, 2, 3, "Bilinear", "unsupported resample \"Bilinear\""},
      {&flat, 2, 3, "bilinear", "expected an HWC image with 3 axes, got shape [4, 6]"},
      {&floats, 2, 3, "bilinear", "resize expects uint8 image data"},
      {&floats, 2, 3, "bilinear_aa", "resize expects uint8 image data"},
      // 16777216 x 16777216 samples could never be held; the antialiased
      // kernel also counts its horizontal pass (4 x 16777216 samples fit,
      // 4 x 33554433 do not).
      {&image, 16777216, 16777216, "bilinear",
       "image of 16777216x16777216x1 exceeds the 1073741824-byte buffer limit"},
      {&image, 1, 33554433, "bilinear_aa", "image of 4x33554433x1 exceeds the 1073741824-byte buffer limit"},
  };
  for (const auto& c : cases) {
    auto r = resize_image(*c.image, c.th, c.tw, c.mode);
    // Calling error() on a result that holds a value is undefined, so the test must stop here if
    // the resize succeeded.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// The generator is taken by reference, so successive pictures continue one sequence instead of
// repeating the same bytes.
testing::ReferenceImage random_image(std::mt19937& rng, std::uint64_t h, std::uint64_t w,
                                     std::uint64_t c) {
  testing::ReferenceImage img{h, w, c, std::vector<std::uint8_t>(h * w * c)};
  for (auto& b : img.bytes) b = static_cast<std::uint8_t>(rng());
  return img;
}

TEST(ImageResample, KernelsMatchThePerPixelReferenceExactly) {
  // The standard fixes the output of std::mt19937 for a given seed, so a failing size fails again
  // on the next run.
  std::mt19937 rng(4229);
  struct Size {
    std::uint64_t h, w, c, oh, ow;
  };
  // Odd ratios both ways, mixed (one axis up, the other down) and thin images.
  const Size sizes[] = {{37, 53, 3, 17, 29},  {13, 11, 1, 41, 29}, {29, 31, 4, 64, 7},
                        {7, 97, 2, 23, 13},  {1, 19, 3, 5, 3},    {60, 45, 3, 13, 11},
                        {5, 5, 3, 4, 6}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.h << "x" << s.w << "x" << s.c << " -> " << s.oh << "x"
                                      << s.ow);
    const testing::ReferenceImage img = random_image(rng, s.h, s.w, s.c);
    const spaces::Tensor t = u8_tensor(img.bytes, {std::int64_t(s.h), std::int64_t(s.w), std::int64_t(s.c)});
    auto bilinear = resize_image(t, s.oh, s.ow, "bilinear");
    auto aa = resize_image(t, s.oh, s.ow, "bilinear_aa");
    ASSERT_TRUE(bilinear.has_value() && aa.has_value());
    // Bytes are compared without tolerance, so a kernel change that tips even one rounding tie
    // shows up here.
    EXPECT_EQ(u8_values(*bilinear), testing::reference_resize_bilinear(img, s.oh, s.ow).bytes);
    EXPECT_EQ(u8_values(*aa), testing::reference_resize_bilinear_aa(img, s.oh, s.ow).bytes);
  }
}

TEST(ImageResample, StridedInputIsReadInRowMajorOrder) {
  // A [3, 2, 1] image stored transposed: the kernels see the logical order.
  const spaces::Tensor stored = u8_tensor({10, 20, 30, 40, 50, 60}, {2, 3, 1});
  // Strides {1, 3, 1} place pixel (r, c) at stored index r + 3c: (0, 1) reads index 3, value 40,
  // and (1, 1) reads index 4, value 50.
  const spaces::Tensor view = *spaces::tensor_new(stored.storage(), spaces::DType::Uint8, {3, 2, 1},
                                                  std::vector<std::int64_t>{1, 3, 1}, 0);
  const spaces::Tensor logical = u8_tensor({10, 40, 20, 50, 30, 60}, {3, 2, 1});
  for (const char* mode : {"bilinear", "bilinear_aa"}) {
    EXPECT_EQ(u8_values(*resize_image(view, 2, 3, mode)), u8_values(*resize_image(logical, 2, 3, mode)));
  }
}

TEST(ImageResample, ImageFromSamplesRoundsAndClamps) {
  // Ties go to the even neighbour: 0.5 to 0, 1.5 to 2, 254.5 to 254. Values outside 0..255 are
  // clamped, and NaN must come out as 0.
  const std::vector<double> samples = {-3, 0.5, 1.5, 254.5, 255.2, 300, std::nan(""), 7.49};
  const spaces::Tensor t = image_from_samples(samples, {1, 8, 1});
  EXPECT_EQ(t.shape(), (std::vector<std::int64_t>{1, 8, 1}));
  EXPECT_EQ(u8_values(t), (std::vector<std::uint8_t>{0, 0, 2, 254, 255, 255, 0, 7}));
}

}  // namespace image_resample_test
}  // namespace tavrel::adapters
