/*
 * Takes and drops an exclusive flock, with the descriptor as the only state; -1 means that nothing
 * is held.
 */
#include "cli/refresh_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavrel::cli {

std::expected<RefreshLock, std::string> RefreshLock::acquire(const std::filesystem::path& path) {
  std::error_code ec;
  // The error is ignored here because the open below then fails and supplies the reason.
  std::filesystem::create_directories(path.parent_path(), ec);
  // O_CLOEXEC keeps an executed program from inheriting the descriptor and so prolonging the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Copied before close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return std::unexpected(reason);
  }
  return RefreshLock(fd);
}

RefreshLock& RefreshLock::operator=(RefreshLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, or its descriptor would leak and stay locked.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void RefreshLock::release() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file drops the lock.
    ::close(fd_);
    // Makes a second release harmless, such as the destructor's after an explicit one.
    fd_ = -1;
  }
}

}  // namespace tavrel::cli
