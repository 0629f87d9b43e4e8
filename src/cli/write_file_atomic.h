// write_file_atomic: replaces a file whole, so a reader sees the old content
// or the new, never a part.
//
// The bytes go to a sibling temporary file named after this process (the
// target's extension replaced by "tmp-{pid}": config.toml through
// config.tmp-4242), which is flushed to stable storage and renamed over the
// target. The target's directory is created when missing.
//
// Owner-only (the credentials file): the temporary file is created with mode
// 0600 before any byte is written. A stale file of the temporary name is
// unlinked first and the new one created exclusively without following
// symlinks, so a leftover wider file or a planted link never receives the
// bytes. A temporary file left by a failed write, flush or rename stays.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/cli_error.h"

namespace tavrel::cli {

// The temporary sibling `write_file_atomic` writes `target` through.
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

std::expected<void, CliError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                bool owner_only);

}  // namespace tavrel::cli
