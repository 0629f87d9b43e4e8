// RefreshLock: an advisory lock (flock) on refresh.lock in the local data
// directory, held by a session refresh from reading the stored refresh
// token to storing the new pair.
//
// Two processes refreshing one profile at once (Docker runs the credential
// helper for parallel pulls) would otherwise both spend the same refresh
// token, and an identity provider that rotates refresh tokens revokes the
// session on the reuse. The lock belongs to the open file, so it may be taken
// on one thread and released on another; taking it blocks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace tavrel::cli {

class RefreshLock {
 public:
  // Opens (creating it and its directory) and locks `path`, waiting for
  // another holder; fails with the reason when the file cannot be opened or
  // locked.
  static std::expected<RefreshLock, std::string> acquire(const std::filesystem::path& path);

  RefreshLock(RefreshLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RefreshLock& operator=(RefreshLock&& other) noexcept;
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;
  ~RefreshLock() { release(); }

  void release();

 private:
  explicit RefreshLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavrel::cli
