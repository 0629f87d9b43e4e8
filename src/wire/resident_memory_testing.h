// Test support: the growth of a process's resident memory (this one's, or a
// child server's) while a test runs, sampled on a thread of its own so that
// memory taken and given back between two reads of the test is still seen.
#pragma once

#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace tavrel::wire::testing {

// Resident bytes of process `pid` (0: this one) now, from
// /proc/{pid}/statm; 0 if unknown.
inline std::uint64_t resident_bytes(pid_t pid = 0) {
  std::ifstream statm(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// From construction on, the highest resident size of process `pid` (0:
// this one) seen above its size at construction, sampled every 5 ms. Memory
// that this process's earlier tests freed is handed back to the system
// first: kept by the allocator, it would be reused without showing as
// growth.
class ResidentGrowth {
 public:
  explicit ResidentGrowth(pid_t pid = 0)
      : pid_(pid), baseline_((pid == 0 ? ::malloc_trim(0) : 0, resident_bytes(pid))), peak_(baseline_) {
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        const std::uint64_t now = resident_bytes(pid_);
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
  const pid_t pid_;
  const std::uint64_t baseline_;
  std::atomic<std::uint64_t> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace tavrel::wire::testing
