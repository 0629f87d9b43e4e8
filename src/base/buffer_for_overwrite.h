// Room for a byte range that its caller is about to overwrite whole: a
// received message gathered from its slices, an observation copied out of
// an interpreter's array. Nothing is zero-filled first, since every byte is
// written once anyway.
//
// Large ranges (from kHugePage up) are backed by transparent huge pages
// where the kernel offers them: 64 MiB then costs 32 page faults instead of
// 16384, which is most of what copying into fresh memory costs. Released
// large buffers are kept for the next range of about their size instead of
// going back to the kernel, so a stream of equal large messages is copied
// into memory that is already faulted in. A buffer is only kept once its
// last holder is gone, so reuse never overwrites bytes anybody can still
// read. What is kept is bounded: a few buffers, at most kMaxKeptBytes.
//
// Threads: callable from any thread; a buffer may be released on any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace tavrel::base {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `size` writable bytes (at least one byte of room for size 0), released by
// dropping the last copy of the pointer. Throws std::bad_alloc when the
// memory cannot be had.
std::shared_ptr<std::byte> buffer_for_overwrite(std::size_t size);

// How many released large buffers are kept, and their greatest total.
inline constexpr std::size_t kMaxKeptBuffers = 2;
inline constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

}  // namespace tavrel::base
