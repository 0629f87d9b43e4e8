/*
 * Computes SHA-256 digests through OpenSSL, in one call for bytes in memory and chunk by chunk for
 * a file, and both ways end in the same hex encoder. The file and digest context have owners that
 * release them on every return.
 */
#include "sandbox/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tavrel::sandbox {
namespace {

std::string to_hex(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High four bits first, so the byte 0xAF gives "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
// unique_ptr skips its deleter when null, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(digest, length);
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  static constexpr std::size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<unsigned char[]>(kChunk);
  for (;;) {
    const std::size_t n = std::fread(buffer.get(), 1, kChunk, file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.get(), n);
    // A short read means end of file or an error, and only ferror tells which. A file of exactly 1
    // MiB takes a second read, which returns 0.
    if (n < kChunk) {
      if (std::ferror(file.get())) return std::unexpected(std::error_code(EIO, std::generic_category()));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return to_hex(digest, length);
}

}  // namespace tavrel::sandbox
