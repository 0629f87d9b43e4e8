// Fetching a Hugging Face repository at a commit into a directory.
//
// The image build fetches into the `source` directory of its build context:
// a clone without large-file content and without a checkout, a checkout of
// the commit inside the clone with every content filter turned off (the
// repository's attributes must not choose what the host runs), a check for
// env.py, and no Git metadata left behind.
#pragma once

#include "sandbox/driver_failure.h"
#include "sandbox/sandbox_source.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tavrel::sandbox {

// Replaces whatever is at `destination` with the repository of `source` at
// `commit`. Failures: "failed to clear existing HF source directory {}",
// "failed to clone {url}; is git installed?", "git clone failed for {url}:
// {stderr}", "failed to turn off git content filters in {dir}", "failed to
// checkout {commit}", "git checkout failed for
// {commit}: {stderr}", "hf://{repo} must contain env.py at the repository
// root", "failed to remove git metadata from HF source directory {}". A
// `git` that cannot start is reported with the system's text as a plain
// cause, never as an I/O error, so a missing `git` is not taken for a
// missing `docker`. A failed fetch may leave a partial clone behind; the next
// fetch into the same path removes it first.
std::expected<void, DriverFailure> fetch_hf_source(const HfSource& source, std::string_view commit,
                                                   const std::filesystem::path& destination,
                                                   std::string_view hub_url);

}  // namespace tavrel::sandbox
