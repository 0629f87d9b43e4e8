/*
 * Registers the credential helper for one registry host in Docker's config.json and looks for the
 * helper program on PATH. install_cred_helper reads the file whole, parses and checks it, builds a
 * new document in memory and only then hands the text to replace_file. That writes a temporary
 * sibling and renames it over the target, or falls back to rewrite_in_place where the folder or a
 * mount refuses this. The low-level helpers return plain system error texts, to which
 * install_cred_helper adds the action and the path.
 */
#include "cli/docker_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/ascii_case.h"
#include "base/json_indented_writer.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/unicode_trim.h"
#include "cli/user_dirs.h"
#include "cli/write_file_atomic.h"

namespace tavrel::cli {

namespace {

std::string system_text(int code) { return std::system_category().message(code); }

// The view moves on only after a match, so a failed call leaves it ready for the next prefix.
bool strip_prefix_ignoring_case(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size() || !base::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// The file's bytes; nullopt when it (or a directory on its way) is missing.
std::expected<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory. An empty file is not missing: it
    // yields an empty string, which the caller then tries to parse.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(system_text(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(system_text(code));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<void, std::string> write_all_to(int fd, std::string_view bytes) {
  // write may accept fewer bytes than offered, so the loop drops what was taken and offers the
  // rest again.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? system_text(errno) : std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a path finally names, following symlinks (a dangling link's
// target is where the new file goes).
std::filesystem::path link_target(std::filesystem::path path) {
  std::error_code ec;
  // The limit of 40 hops ends a cycle of links. A missing path is not a symlink, which stops the
  // loop at a dangling link's target.
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, ec); ++hops) {
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) break;
    // A relative link counts from the folder holding it: a/config.json linking to ../b.json gives
    // a/../b.json.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// Keeps the existing file and its inode, which is what a bind mount needs. O_TRUNC empties the
// file before the new text goes in, so this serves only where a replacement is refused.
std::expected<void, std::string> rewrite_in_place(const std::filesystem::path& target, std::string_view text,
                                                  mode_t mode) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(system_text(errno));
  auto written = write_all_to(fd, text);
  // A close error counts only after a successful write; otherwise the first error is the one
  // reported.
  if (::close(fd) != 0 && written) return std::unexpected(system_text(errno));
  return written;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path target = link_target(path);
  struct stat st {};
  // Keeps the permission bits with setuid, setgid and sticky, without the file type: st_mode
  // 0100640 gives 0640.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const std::filesystem::path temporary = atomic_temporary_path(target);
  // A temporary file left by an interrupted run would make the O_EXCL open fail, so it is removed
  // first; finding none is normal.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int code = errno;
    // A folder the user may not write to (a managed ~/.docker) can hold a
    // config.json the user may: that file is rewritten where it stands.
    if ((code == EACCES || code == EPERM) && ::access(target.c_str(), W_OK) == 0) {
      return rewrite_in_place(target, text, mode);
    }
    return std::unexpected(system_text(code));
  }
  auto written = write_all_to(fd, text);
  // The umask trims the mode given to open: 0664 under umask 022 becomes 0644, and fchmod restores
  // it. fsync comes before the rename so that the final name does not point at data still
  // unwritten.
  if (written && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) written = std::unexpected(system_text(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(system_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
  const int code = errno;
  ::unlink(temporary.c_str());
  // A file bind-mounted into a container cannot be replaced, only rewritten.
  if (code == EBUSY || code == EXDEV) return rewrite_in_place(target, text, mode);
  return std::unexpected(system_text(code));
}

}  // namespace

std::string normalize_registry_host(std::string_view text) {
  // Trimming comes first, since a leading blank would hide the scheme from the prefix check.
  std::string_view rest = base::trim_unicode_whitespace(text);
  if (!strip_prefix_ignoring_case(rest, "https://")) strip_prefix_ignoring_case(rest, "http://");
  // Without a delimiter find_first_of gives npos, and substr then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::expected<std::filesystem::path, CliError> docker_config_path() {
  // An empty value gives the relative path config.json, because joining to an empty path adds no
  // slash.
  if (const char* dir = std::getenv("DOCKER_CONFIG")) return std::filesystem::path(dir) / "config.json";
  auto home = home_dir();
  if (!home) return std::unexpected(CliError::make("cannot locate the home directory"));
  return *home / ".docker" / "config.json";
}

std::expected<void, CliError> install_cred_helper(const std::filesystem::path& path, const std::string& host) {
  const std::string shown = path.string();
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(CliError::with_context("reading docker config " + shown, content.error()));
  base::JsonValue document = base::JsonValue::object({});
  if (*content) {
    auto parsed = base::read_json(**content);
    if (!parsed) return std::unexpected(CliError::with_context("parsing docker config " + shown, parsed.error().display()));
    document = std::move(*parsed);
  }
  const base::JsonValue::Object* top = document.if_object();
  if (top == nullptr) return std::unexpected(CliError::make("docker config " + shown + " is not a JSON object"));
  // Copied, because top points into document, which is replaced below.
  std::vector<base::JsonMember> members = *top;
  std::vector<base::JsonMember> helpers;
  if (const base::JsonValue* existing = document.find("credHelpers")) {
    if (existing->if_object() == nullptr) {
      return std::unexpected(CliError::make("credHelpers in docker config " + shown + " is not a JSON object"));
    }
    helpers = *existing->if_object();
  }
  // Appended without removing an older entry for the host, as the later of two members with one
  // name wins: "reg":"other" followed by "reg":"tavrel" leaves tavrel. The new credHelpers object
  // replaces the old one in the same way.
  helpers.push_back({host, base::JsonValue::string(std::string(kCredentialHelperName))});
  members.push_back({"credHelpers", base::JsonValue::object(std::move(helpers))});
  document = base::JsonValue::object(std::move(members));

  // A bare config.json has no parent, and there is no directory to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          CliError::with_context("creating docker config directory " + path.parent_path().string(), ec.message()));
    }
  }
  const std::string text = base::write_json_indented(document) + "\n";
  if (auto written = replace_file(path, text); !written) {
    return std::unexpected(CliError::with_context("writing docker config " + shown, written.error()));
  }
  return {};
}

bool helper_on_path() {
  const char* raw = std::getenv("PATH");
  if (raw == nullptr) return false;
  const std::string_view path(raw);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    // Splits by hand so that empty elements survive: "a::b" gives a, an empty element and b, and a
    // trailing colon gives a last empty one.
    std::string_view element = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::filesystem::path dir = element.empty() ? std::filesystem::path(".") : std::filesystem::path(element);
    const std::filesystem::path helper = dir / kCredentialHelperProgram;
    std::filesystem::path helper_exe = helper;
    helper_exe += ".exe";
    std::error_code ec;
    // With an error code passed in, a missing or unreachable directory counts as no match and the
    // search goes on.
    if (std::filesystem::is_regular_file(helper, ec) || std::filesystem::is_regular_file(helper_exe, ec)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace tavrel::cli
