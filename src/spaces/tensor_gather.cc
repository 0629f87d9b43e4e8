/*
 * Writes a tensor's elements in C order and wraps the result as a byte view or an aligned storage.
 * gather_elements does the copying: it merges dense trailing axes into one run, repeats that run
 * along the next axis and steps through the outer axes with an odometer. contiguous_bytes skips
 * the copy when the layout is already dense, while the two storage functions gather straight into
 * a new aligned buffer. Callers must supply the exact byte size, because the copy loop stops only
 * once the output is full.
 */
#include "spaces/tensor_gather.h"

#include <cstring>
#include <utility>
#include <vector>

namespace tavrel::spaces {
namespace {

// Copies `count` runs of N bytes, `step` bytes apart in `src`, densely.
// A fixed N lets the compiler turn each copy into a few moves.
template <std::size_t N>
std::byte* copy_runs(std::byte* out, const std::byte* src, std::uint64_t count,
                     std::uint64_t step) {
  for (std::uint64_t i = 0; i < count; ++i, out += N, src += step) std::memcpy(out, src, N);
  return out;
}

// Picks a fixed-size copier for common run lengths; other lengths take the default loop, which
// writes the same bytes. The returned pointer is where the next run goes.
std::byte* copy_runs_any(std::byte* out, const std::byte* src, std::uint64_t count,
                         std::uint64_t step, std::size_t run) {
  switch (run) {
    case 1: return copy_runs<1>(out, src, count, step);
    case 2: return copy_runs<2>(out, src, count, step);
    case 3: return copy_runs<3>(out, src, count, step);
    case 4: return copy_runs<4>(out, src, count, step);
    case 6: return copy_runs<6>(out, src, count, step);
    case 8: return copy_runs<8>(out, src, count, step);
    case 12: return copy_runs<12>(out, src, count, step);
    case 16: return copy_runs<16>(out, src, count, step);
    default:
      for (std::uint64_t i = 0; i < count; ++i, out += run, src += step) {
        std::memcpy(out, src, run);
      }
      return out;
  }
}

}  // namespace

void gather_elements(const Tensor& tensor, std::span<std::byte> out) {
  // With nothing to write there may be an axis of size 0, which the folding and odometer below do
  // not allow for.
  if (out.empty()) return;
  const std::byte* base = tensor.storage().bytes().data() + tensor.byte_offset();
  if (!tensor.strides()) {
    std::memcpy(out.data(), base, out.size());
    return;
  }
  const auto& shape = tensor.shape();
  const auto& strides = *tensor.strides();
  const std::uint64_t elem = element_size(tensor.dtype());

  // Fold the trailing axes that are already dense into one run. No axis has
  // size 0 here (the output is not empty), and every product stays within
  // numel, so nothing overflows.
  std::size_t k = shape.size();
  std::uint64_t run_elems = 1;
  // For shape [2, 3, 4] and strides [20, 4, 1] the last two axes fold into a run of 12 elements,
  // and stride 20 stops the loop with k = 1. At 4 bytes per element that is 2 runs of 48 bytes, 80
  // bytes apart.
  while (k > 0 && (shape[k - 1] == 1 ||
                   static_cast<std::uint64_t>(strides[k - 1]) == run_elems)) {
    run_elems *= static_cast<std::uint64_t>(shape[k - 1]);
    --k;
  }
  const std::size_t run = run_elems * elem;
  // All axes folded, so the run is the whole tensor and one copy finishes it.
  if (k == 0) {
    std::memcpy(out.data(), base, run);
    return;
  }

  // Axis k-1 is walked by the run copier; axes 0..k-2 by an odometer that
  // keeps the running byte offset of its index.
  const std::uint64_t inner_count = static_cast<std::uint64_t>(shape[k - 1]);
  const std::uint64_t inner_step = static_cast<std::uint64_t>(strides[k - 1]) * elem;
  const std::size_t outer_rank = k - 1;
  // When only one axis is left this is empty, and a single call of the run copier fills the
  // output.
  std::vector<std::uint64_t> index(outer_rank, 0);
  std::uint64_t offset = 0;
  std::byte* dst = out.data();
  std::byte* const end = out.data() + out.size();
  while (dst < end) {
    dst = copy_runs_any(dst, base + offset, inner_count, inner_step, run);
    for (std::size_t j = outer_rank; j-- > 0;) {
      const std::uint64_t step = static_cast<std::uint64_t>(strides[j]) * elem;
      // An axis that still has room moves one step and ends the carry; otherwise it is reset and
      // the next axis out advances.
      if (++index[j] < static_cast<std::uint64_t>(shape[j])) {
        offset += step;
        break;
      }
      // Takes back the steps this axis added. With size 3 and step 40 it has added 80, and index 3
      // here gives (3 - 1) * 40 = 80.
      offset -= (index[j] - 1) * step;
      index[j] = 0;
    }
  }
}

ContiguousBytes ContiguousBytes::borrowed(std::span<const std::byte> view) {
  ContiguousBytes out;
  // owned_ stays null, which is how is_borrowed recognises this form.
  out.view_ = view;
  return out;
}

ContiguousBytes ContiguousBytes::gathered(std::unique_ptr<std::byte[]> owned, std::size_t size) {
  ContiguousBytes out;
  // The view is taken before the move, which empties owned; the array itself stays at the same
  // address.
  out.view_ = {owned.get(), size};
  out.owned_ = std::move(owned);
  return out;
}

ContiguousBytes contiguous_bytes(const Tensor& tensor) {
  const std::uint64_t nbytes = tensor_nbytes(tensor);
  if (tensor_is_contiguous(tensor)) {
    // An empty tensor gets an empty view with no pointer into the storage.
    if (nbytes == 0) return ContiguousBytes::borrowed({});
    return ContiguousBytes::borrowed(tensor.storage().bytes().subspan(tensor.byte_offset(), nbytes));
  }
  // The buffer starts uninitialised, and gather_elements writes all of it. The size can be 0 here:
  // shape [0, 3] with strides [1, 2] fails the contiguity test at its last axis before reaching
  // the 0.
  auto owned = std::make_unique_for_overwrite<std::byte[]>(nbytes);
  gather_elements(tensor, {owned.get(), nbytes});
  return ContiguousBytes::gathered(std::move(owned), nbytes);
}

Storage storage_gather_aligned(const Tensor& tensor, std::uint64_t nbytes) {
  AlignedBytes bytes = AlignedBytes::for_overwrite(nbytes);
  // The bytes are filled in while they are still exclusively held, before the storage takes them
  // over.
  gather_elements(tensor, bytes.mutable_data());
  return Storage::aligned(std::move(bytes));
}

Storage storage_concat_aligned(std::span<const Tensor> tensors, std::uint64_t nbytes) {
  AlignedBytes bytes = AlignedBytes::for_overwrite(nbytes);
  std::span<std::byte> rest = bytes.mutable_data();
  for (const Tensor& tensor : tensors) {
    const std::uint64_t size = tensor_nbytes(tensor);
    // Each tensor gets exactly its own size from the front of rest. If nbytes were less than the
    // sum of the sizes, first would be asked for more than is left.
    gather_elements(tensor, rest.first(size));
    rest = rest.subspan(size);
  }
  return Storage::aligned(std::move(bytes));
}

}  // namespace tavrel::spaces
