/*
 * Gathers small appends in memory and writes them with pwrite at explicit offsets, so the
 * descriptor's own position plays no part. `end_offset_` counts bytes already handed to the system
 * and `buffered_` those waiting behind them; their sum is the logical end of the file. `flush`
 * moves bytes from the second count to the first, and overwriting and closing both go through it.
 */
#include "viewer/record/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrel::viewer {

namespace {
std::error_code last_os_error() { return {errno, std::system_category()}; }
}  // namespace

std::expected<BufferedFile, std::error_code> BufferedFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error());
  return BufferedFile(fd);
}

BufferedFile::BufferedFile(int fd) : fd_(fd), buffer_(new std::uint8_t[kBufferBytes]) {}

// The source is left with descriptor -1, so its destructor neither flushes nor closes the file
// that moved here.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      end_offset_(other.end_offset_),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is flushed and closed before its descriptor and buffer are replaced.
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    end_offset_ = other.end_offset_;
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
  }
  return *this;
}

BufferedFile::~BufferedFile() { close_quietly(); }

void BufferedFile::close_quietly() noexcept {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::error_code> BufferedFile::write_all(const std::uint8_t* data, std::size_t size,
                                                             std::uint64_t offset) {
  while (size > 0) {
    // pwrite may accept fewer bytes than asked, so the loop advances by what it took and sends the
    // rest.
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> BufferedFile::flush() {
  if (buffered_ == 0) return {};
  auto written = write_all(buffer_.get(), buffered_, end_offset_);
  // A failed flush drops the buffer: the bytes cannot be placed reliably any
  // more, and the error already ends the recording.
  const std::size_t count = std::exchange(buffered_, 0);
  if (!written) return written;
  end_offset_ += count;
  return {};
}

std::expected<void, std::error_code> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  // An exact fit also flushes: with 8000 bytes buffered, 191 more are copied but 192 flush first.
  // `buffered_` therefore stays below kBufferBytes and the subtraction cannot wrap.
  if (bytes.size() >= kBufferBytes - buffered_) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (bytes.size() >= kBufferBytes) {
      // A large packet goes straight to the file rather than through the buffer.
      if (auto written = write_all(bytes.data(), bytes.size(), end_offset_); !written) return written;
      end_offset_ += bytes.size();
      return {};
    }
  }
  std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

std::expected<void, std::error_code> BufferedFile::overwrite_at(std::uint64_t offset,
                                                                std::span<const std::uint8_t> bytes) {
  // The target bytes may still be in the buffer; flushed later, they would cover the overwrite.
  // `end_offset_` stays put, so appends continue at the end.
  if (auto flushed = flush(); !flushed) return flushed;
  return write_all(bytes.data(), bytes.size(), offset);
}

}  // namespace tavrel::viewer
