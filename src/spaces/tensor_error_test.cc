/*
 * Checks the exact wording of the TensorError messages with a table of errors and expected
 * strings. Each row goes through both message and fmt_tensor_error, so the two entry points cannot
 * drift apart unnoticed.
 */
#include "spaces/tensor_error.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel::spaces {
namespace tensor_error_test {

TEST(TensorErrorText, EachCaseFillsItsTemplate) {
  using E = TensorError;
  // A local pair of input and expected text, unrelated to the variant type TensorError::Case.
  struct Case {
    TensorError error;
    const char* text;
  };
  // In each row the inner braces build the TensorError from one case. Rows with several numbers
  // use different values, so swapped fields would change the text; the last two rows use the ends
  // of the 64-bit ranges.
  const Case cases[] = {
      {{E::UnspecifiedDtype{}}, "tensor dtype must be specified"},
      {{E::NegativeDim{-3}}, "negative dimension -3 in shape"},
      {{E::NegativeStride{-1}}, "negative stride -1"},
      {{E::StrideRankMismatch{1, 2}}, "strides rank 1 does not match shape rank 2"},
      // actual first, then expected
      {{E::ByteLengthMismatch{.expected = 12, .actual = 10}},
       "data is 10 bytes but shape and dtype require exactly 12"},
      {{E::OutOfBounds{.required = 8, .byte_offset = 4, .available = 10}},
       "view requires 8 bytes at byte offset 4 but storage holds 10"},
      {{E::NumelMismatch{.from = 6, .to = 4}}, "cannot reshape 6 elements into 4"},
      {{E::AmbiguousReshape{}}, "reshape shape may contain at most one -1"},
      {{E::EmptyStack{}}, "stack requires at least one tensor"},
      {{E::StackMismatch{1}}, "stack requires uniform dtype and shape; tensor 1 differs"},
      {{E::UnstackScalar{}}, "cannot unstack a 0-dimensional tensor"},
      {{E::Overflow{}}, "tensor size overflows usize"},
      // full 64-bit ranges print unwrapped
      {{E::NegativeDim{std::numeric_limits<std::int64_t>::min()}},
       "negative dimension -9223372036854775808 in shape"},
      {{E::OutOfBounds{std::numeric_limits<std::uint64_t>::max(), 0, 0}},
       "view requires 18446744073709551615 bytes at byte offset 0 but storage holds 0"},
  };
  // EXPECT_EQ does not stop the test, so one wrong template still lets the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt_tensor_error(c.error), c.text);
  }
}

}  // namespace tensor_error_test
}  // namespace tavrel::spaces
