// SHA-256 in lower-case hexadecimal, of bytes and of files (OpenSSL).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::sandbox {

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The same of the whole file at `path`, or the read error. The file is
// hashed as it is read, so a large wheel never sits in memory whole.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace tavrel::sandbox
