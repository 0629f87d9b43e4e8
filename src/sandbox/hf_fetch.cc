/*
 * Puts one commit of a hub repository into a directory by running git twice, a clone without
 * checkout and then a checkout inside the clone. Between the two, the clone's attributes file is
 * written so that the checkout starts no content filter. The .git directory goes last, because the
 * checkout needs it. The first failing step ends the fetch and leaves the destination as it is at
 * that point.
 */
#include "sandbox/hf_fetch.h"

#include "sandbox/child_process.h"
#include "sandbox/git_command.h"
#include "sandbox/hf_hub.h"

#include <fstream>
#include <system_error>

namespace tavrel::sandbox {
namespace {

// The clone's own attributes file outranks every .gitattributes of the
// tree: with the filter attribute unset for every path, no filter driver of
// the host runs, whatever the repository marks.
std::expected<void, DriverFailure> disable_content_filters(const std::filesystem::path& clone) {
  const std::filesystem::path info = clone / ".git" / "info";
  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  std::ofstream out(info / "attributes", std::ios::binary | std::ios::trunc);
  // "*" matches every path and "-filter" unsets the attribute, which leaves git no driver name to
  // look up in the host's configuration.
  out << "* -filter\n";
  // Closing flushes the buffer, so a write that fails only now still shows in the stream state
  // tested below.
  out.close();
  if (ec || !out) {
    return std::unexpected(DriverFailure("failed to turn off git content filters in " + clone.string())
                               .caused_by(ec ? ec.message() : std::string("write failed")));
  }
  return {};
}

}  // namespace

std::expected<void, DriverFailure> fetch_hf_source(const HfSource& source, std::string_view commit,
                                                   const std::filesystem::path& destination,
                                                   std::string_view hub_url) {
  namespace fs = std::filesystem;
  const std::string url = hf_repo_url(hub_url, source.repo);
  const std::string commit_text(commit);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as present, and
  // remove_all then deletes the link and not its target.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    fs::remove_all(destination, ec);
    if (ec) {
      return std::unexpected(DriverFailure("failed to clear existing HF source directory " + destination.string())
                                 .caused_by(ec.message()));
    }
  }

  // No checkout yet: the repository's attributes would pick content filters
  // configured on this host (LFS's smudge fetches from an address the
  // repository's own configuration names) before anything could stop them.
  const ChildCommand clone_command =
      git_command({"clone", "--quiet", "--no-checkout", url, destination.string()}, kGitTransferTimeLimit,
                  std::nullopt, {{"GIT_LFS_SKIP_SMUDGE", "1"}});
  auto clone = run_child(clone_command);
  if (!clone) {
    return std::unexpected(
        DriverFailure("failed to clone " + url + "; is git installed?").caused_by(os_error_text(clone.error().os_error)));
  }
  // A run that hit its time limit is a failure even if its status reads as success.
  if (!clone->status.success() || clone->timed_out_after) {
    return std::unexpected(DriverFailure("git clone failed for " + url + ": " + failure_detail(*clone)));
  }

  // Must come after the clone, which creates .git, and before the checkout, which is when git
  // would run smudge filters.
  if (auto unfiltered = disable_content_filters(destination); !unfiltered) return std::unexpected(unfiltered.error());
  const ChildCommand checkout_command = git_command({"checkout", "--quiet", commit_text}, kGitTransferTimeLimit,
                                                    destination, {{"GIT_LFS_SKIP_SMUDGE", "1"}});
  auto checkout = run_child(checkout_command);
  if (!checkout) {
    return std::unexpected(
        DriverFailure("failed to checkout " + commit_text).caused_by(os_error_text(checkout.error().os_error)));
  }
  if (!checkout->status.success() || checkout->timed_out_after) {
    return std::unexpected(
        DriverFailure("git checkout failed for " + commit_text + ": " + failure_detail(*checkout)));
  }

  // Can only be tested after the checkout, as --no-checkout leaves the working tree empty. On this
  // failure .git is still in place.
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
