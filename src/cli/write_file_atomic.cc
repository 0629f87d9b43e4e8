/*
 * Writes a file by filling a temporary sibling, flushing it and renaming it over the target. The
 * sibling shares the target's directory, which keeps the rename within one directory. The order is
 * essential: the target is untouched until the rename, so a failure in an earlier step leaves its
 * old content in place. Errors name the step and the path.
 */
#include "cli/write_file_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace tavrel::cli {

namespace {

// Takes the code as an argument because a cleanup call such as close can overwrite errno before
// the message is built.
std::string errno_text(int code) { return std::system_category().message(code); }

}  // namespace

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // replace_extension supplies the dot, and a name without an extension simply gains one: plain
  // becomes plain.tmp-4242.
  temporary.replace_extension("tmp-" + std::to_string(::getpid()));
  return temporary;
}

std::expected<void, CliError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                bool owner_only) {
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) return std::unexpected(CliError::make("file has no parent directory"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CliError::with_context("creating config directory " + dir.string(), ec.message()));

  const std::filesystem::path temporary = atomic_temporary_path(target);
  int fd = -1;
  if (owner_only) {
    // Whatever holds the name now (a wider file, a symlink) goes; the new
    // file is ours alone from its first byte.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(CliError::with_context("opening temporary file " + temporary.string(), errno_text(errno)));
    }
    // If the name reappears after the unlink, O_EXCL makes this open fail instead of reusing what
    // is there.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    // The umask narrows this mode: 022 gives 0644. O_TRUNC empties a leftover file, which keeps
    // its own mode.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    return std::unexpected(CliError::with_context("opening temporary file " + temporary.string(), errno_text(errno)));
  }
  // A umask can also take bits from 0600, so the exact mode is set again on the open file.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(CliError::with_context("opening temporary file " + temporary.string(), errno_text(code)));
  }
  const std::string writing = "writing temporary file " + temporary.string();
  std::size_t done = 0;
  // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
  // left. Empty input skips the loop and yields an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(CliError::with_context(writing, errno_text(code)));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(CliError::with_context(writing, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target's name is not given to bytes that have yet to reach
  // storage.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(CliError::with_context("syncing temporary file " + temporary.string(), errno_text(code)));
  }
  if (::close(fd) != 0) {
    return std::unexpected(CliError::with_context("syncing temporary file " + temporary.string(), errno_text(errno)));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(CliError::with_context("writing " + target.string(), errno_text(errno)));
  }
  return {};
}

}  // namespace tavrel::cli
