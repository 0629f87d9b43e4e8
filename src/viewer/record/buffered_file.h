// BufferedFile: a file written forward through a fixed 8192-byte buffer, with
// one way back (an overwrite at an earlier offset) for a header completed at
// the end.
//
// Owned by one thread at a time. Failures carry the operating system's error
// unchanged. Bytes still buffered when the object goes are written out then
// (errors there are lost), so a recording abandoned midway keeps everything
// it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

namespace tavrel::viewer {

class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Creates the file at `path` (emptied if it exists).
  static std::expected<BufferedFile, std::error_code> create(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  // Appends at the end of what was written so far.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  // Writes out the buffer.
  std::expected<void, std::error_code> flush();
  // Flushes, then overwrites bytes at `offset`, which must lie inside what was
  // written; later appends still go to the end.
  std::expected<void, std::error_code> overwrite_at(std::uint64_t offset,
                                                    std::span<const std::uint8_t> bytes);

 private:
  explicit BufferedFile(int fd);
  std::expected<void, std::error_code> write_all(const std::uint8_t* data, std::size_t size,
                                                 std::uint64_t offset);
  void close_quietly() noexcept;

  int fd_ = -1;
  std::uint64_t end_offset_ = 0;  // bytes handed to the OS so far
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
};

}  // namespace tavrel::viewer
