// What a sandbox start is asked for, before anything is checked.
//
// The Python binding fills this record: texts left as None stay absent,
// absent lists are empty, and `kwargs` is the decoded JSON object (empty
// when none was given).
#pragma once

#include "base/json_value.h"
#include "sandbox/sandbox_error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sandbox {

enum class VectorizationMode { Sync, Async };

// "sync" or "async".
std::string_view vectorization_mode_text(VectorizationMode mode);

// Absent is sync; otherwise the trimmed text must be exactly "sync" or
// "async", else InvalidOption "vectorization_mode must be 'sync' or 'async',
// got '{trimmed}'".
std::expected<VectorizationMode, SandboxError> parse_vectorization_mode(std::optional<std::string_view> text);

struct SandboxOptions {
  std::vector<std::string> packages = {};
  std::vector<std::string> imports = {};
  std::optional<std::string> base_image = {};
  std::optional<std::string> tavrel_package = {};
  std::optional<std::string> build_memory = {};
  // A JSON object; its members are held, and written, in byte order of
  // their names at every level.
  base::JsonValue kwargs = base::JsonValue::object({});
  std::uint64_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
  bool trust_remote_code = false;
  bool allow_unpinned_hf = false;
};

}  // namespace tavrel::sandbox
