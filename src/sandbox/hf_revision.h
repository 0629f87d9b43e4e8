// Resolving a Hugging Face revision to a commit with `git ls-remote`.
//
// A 40-digit hexadecimal revision is taken as it is; no revision means the
// repository's HEAD; any other revision is tried as a tag, then as a branch.
// The object id that comes back is handed to `git checkout` later, so it
// must look like one (40 or 64 hexadecimal digits): a remote's answer must
// never become an option there.
#pragma once

#include "sandbox/sandbox_source.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::sandbox {

// The commit of `source` (an Hf source). Failures are the outermost message
// only: "unable to resolve HEAD for {url}", "revision must not start with
// '-': '{}'", "revision contains characters that are not allowed in a tag or
// branch name: '{}'", "unable to resolve revision '{}' to a tag or branch for
// {url}", "failed to query {url}; is git installed?", "git ls-remote failed
// for {url}: {stderr}", and those of parse_ls_remote.
std::expected<std::string, std::string> resolve_hf_revision(const HfSource& source, std::string_view hub_url);

// The object id in `output` of `git ls-remote` for `ref`: empty lines are
// skipped, consecutive repeated ids merged; none means not found. Fails with
// "unexpected git ls-remote output: {line}" for a line without a tab or with
// an id that is not 40 or 64 hexadecimal digits, and with "revision '{ref}'
// is ambiguous: it matched multiple refs" for more than one id.
std::expected<std::optional<std::string>, std::string> parse_ls_remote(std::string_view output,
                                                                      std::string_view ref);

// True for exactly 40 hexadecimal digits of either case.
bool is_full_commit_sha(std::string_view text);

}  // namespace tavrel::sandbox
