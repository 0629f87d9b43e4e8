// Test support: the growth of this process's resident memory while a test
// runs, sampled on a thread of its own so that memory taken and given back
// between two reads of the test is still seen.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace tavrel::wire::testing {

// Resident bytes of this process now (from /proc/self/statm), 0 if unknown.
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// From construction on, the highest resident size seen above the size at
// construction, sampled every 5 ms. Memory that earlier tests freed is
// handed back to the system first: kept by the allocator, it would be
// reused without showing as growth.
class ResidentGrowth {
 public:
  ResidentGrowth() : baseline_((::malloc_trim(0), resident_bytes())), peak_(baseline_) {
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        const std::uint64_t now = resident_bytes();
        std::uint64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~ResidentGrowth() {
    done_ = true;
    sampler_.join();
  }
  ResidentGrowth(const ResidentGrowth&) = delete;
  ResidentGrowth& operator=(const ResidentGrowth&) = delete;

  std::uint64_t peak_growth() const { return peak_.load() - baseline_; }

 private:
  const std::uint64_t baseline_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace tavrel::wire::testing
