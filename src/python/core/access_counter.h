// The access counter of an object whose state changes (a server, a client,
// a viewer): shared calls may overlap, an exclusive call runs alone, and a
// conflicting call fails at once instead of waiting, since the holder may
// have released the interpreter lock for a long network wait.
//
// Any thread; the state is one atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

namespace tavrel::python {

enum class AccessMode { None, Shared, Exclusive };

// RuntimeError texts of a refused call.
inline constexpr std::string_view kAlreadyBorrowedText = "Already borrowed";
inline constexpr std::string_view kAlreadyMutablyBorrowedText = "Already mutably borrowed";

class AccessCounter {
 public:
  // Undoes its mark when it goes, whatever the call's outcome.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : counter_(other.counter_), mode_(other.mode_) { other.counter_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class AccessCounter;
    Hold(AccessCounter* counter, AccessMode mode) : counter_(counter), mode_(mode) {}
    AccessCounter* counter_;
    AccessMode mode_;
  };

  // Shared: refused with "Already mutably borrowed" while an exclusive call
  // runs. Exclusive: refused with "Already borrowed" while any call runs.
  // AccessMode::None takes nothing and always succeeds.
  std::expected<Hold, std::string_view> acquire(AccessMode mode);

  // Shared calls in progress, and whether an exclusive one is (for tests).
  std::uint32_t shared_count() const { return state_.load() & ~kExclusiveBit; }
  bool exclusive_held() const { return (state_.load() & kExclusiveBit) != 0; }

 private:
  static constexpr std::uint32_t kExclusiveBit = 1u << 31;
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace tavrel::python
