/*
 * Turns a source's revision into an object id, asking the hub through git ls-remote where needed.
 * resolve_hf_revision picks the ref names to ask for, ls_remote runs the query, and
 * parse_ls_remote checks the answer. Two outcomes are kept apart on the way: an error ends the
 * resolution, while an empty optional means that the ref was not found and the next one may be
 * tried.
 */
#include "sandbox/hf_revision.h"

#include "base/unicode_trim.h"
#include "sandbox/child_process.h"
#include "sandbox/git_command.h"
#include "sandbox/hf_hub.h"

#include <vector>

namespace tavrel::sandbox {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_object_id(std::string_view text) {
  // 40 digits is the length of a SHA-1 id and 64 that of a SHA-256 id.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Runs `git ls-remote -- {url} {ref}` and reads the id for `ref`.
std::expected<std::optional<std::string>, std::string> ls_remote(const std::string& url, const std::string& ref) {
  // The "--" ends git's options, so neither the address nor the ref can be read as one.
  const ChildCommand command = git_command({"ls-remote", "--", url, ref}, kGitQueryTimeLimit);
  auto run = run_child(command);
  if (!run) return std::unexpected("failed to query " + url + "; is git installed?");
  if (!run->status.success() || run->timed_out_after) {
    return std::unexpected("git ls-remote failed for " + url + ": " + failure_detail(*run));
  }
  return parse_ls_remote(run->stdout_text(), ref);
}

}  // namespace

bool is_full_commit_sha(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> parse_ls_remote(std::string_view output,
                                                                      std::string_view ref) {
  std::vector<std::string_view> ids;
  std::size_t start = 0;
  // The bound is inclusive and the last pass sets start to size + 1 to end the loop. For "x\n", of
  // size 2, the passes begin at 0 and 2; the second sees an empty line and skips it.
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    const std::string_view raw = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;
    const std::string_view line = base::trim_unicode_whitespace(raw);
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || !is_object_id(line.substr(0, tab))) {
      return std::unexpected("unexpected git ls-remote output: " + std::string(line));
    }
    const std::string_view id = line.substr(0, tab);
    // Comparing with the last id alone is enough: a repeat further back, as in A B A, has a
    // different id in between and is ambiguous anyway.
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  if (ids.size() > 1) {
    return std::unexpected("revision '" + std::string(ref) + "' is ambiguous: it matched multiple refs");
  }
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(ids.front()));
}

std::expected<std::string, std::string> resolve_hf_revision(const HfSource& source, std::string_view hub_url) {
  const std::string url = hf_repo_url(hub_url, source.repo);
  if (!source.revision) {
    auto id = ls_remote(url, "HEAD");
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected("unable to resolve HEAD for " + url);
    return std::move(**id);
  }
  const std::string& revision = *source.revision;
  // Taken without asking the hub, so a commit that does not exist shows up only at the checkout. A
  // revision of 64 digits does not match here and is looked up as a tag or branch.
  if (is_full_commit_sha(revision)) return revision;
  if (revision.starts_with('-')) return std::unexpected("revision must not start with '-': '" + revision + "'");
  // ls-remote treats its ref argument as a pattern, so "v*" could match several refs. Git itself
  // forbids these characters in ref names.
  if (revision.find_first_of("*?[\\]^~: ") != std::string::npos) {
    return std::unexpected("revision contains characters that are not allowed in a tag or branch name: '" + revision + "'");
  }
  for (const char* prefix : {"refs/tags/", "refs/heads/"}) {
    auto id = ls_remote(url, prefix + revision);
    // A failed query ends the loop; going on to the branch could return a branch where a tag of
    // the same name exists.
    if (!id) return std::unexpected(id.error());
    if (*id) return std::move(**id);
  }
  return std::unexpected("unable to resolve revision '" + revision + "' to a tag or branch for " + url);
}

}  // namespace tavrel::sandbox
