#include "sandbox/hf_fetch.h"

#include "sandbox/child_process.h"
#include "sandbox/git_command.h"
#include "sandbox/hf_hub.h"

#include <system_error>

namespace tavrel::sandbox {

std::expected<void, DriverFailure> fetch_hf_source(const HfSource& source, std::string_view commit,
                                                   const std::filesystem::path& destination,
                                                   std::string_view hub_url) {
  namespace fs = std::filesystem;
  const std::string url = hf_repo_url(hub_url, source.repo);
  const std::string commit_text(commit);
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    fs::remove_all(destination, ec);
    if (ec) {
      return std::unexpected(DriverFailure("failed to clear existing HF source directory " + destination.string())
                                 .caused_by(ec.message()));
    }
  }

  const ChildCommand clone_command = git_command({"clone", "--quiet", url, destination.string()},
                                                kGitTransferTimeLimit, std::nullopt, {{"GIT_LFS_SKIP_SMUDGE", "1"}});
  auto clone = run_child(clone_command);
  if (!clone) {
    return std::unexpected(
        DriverFailure("failed to clone " + url + "; is git installed?").caused_by(os_error_text(clone.error().os_error)));
  }
  if (!clone->status.success() || clone->timed_out_after) {
    return std::unexpected(DriverFailure("git clone failed for " + url + ": " + failure_detail(*clone)));
  }

  const ChildCommand checkout_command =
      git_command({"checkout", "--quiet", commit_text}, kGitTransferTimeLimit, destination);
  auto checkout = run_child(checkout_command);
  if (!checkout) {
    return std::unexpected(
        DriverFailure("failed to checkout " + commit_text).caused_by(os_error_text(checkout.error().os_error)));
  }
  if (!checkout->status.success() || checkout->timed_out_after) {
    return std::unexpected(
        DriverFailure("git checkout failed for " + commit_text + ": " + failure_detail(*checkout)));
  }

  if (fs::symlink_status(destination / "env.py", ec).type() == fs::file_type::not_found) {
    return std::unexpected(DriverFailure("hf://" + source.repo + " must contain env.py at the repository root"));
  }
  const fs::path git_dir = destination / ".git";
  if (fs::symlink_status(git_dir, ec).type() != fs::file_type::not_found) {
    fs::remove_all(git_dir, ec);
    if (ec) {
      return std::unexpected(
          DriverFailure("failed to remove git metadata from HF source directory " + git_dir.string()).caused_by(ec.message()));
    }
  }
  return {};
}

}  // namespace tavrel::sandbox
