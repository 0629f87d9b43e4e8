/*
 * Turns a source text into a checked GymSource or HfSource and renders sources as text, JSON and
 * slugs. parse_sandbox_source trims the text and picks a branch by prefix; Hugging Face texts are
 * then taken apart from the right, first the selector, then the revision, and what remains must be
 * one owner/repo pair. Each step shortens the text the next one sees, so the order of the steps
 * decides both the meaning of ':' and '@' and which failure is reported. The renderers trust those
 * checks and validate nothing again.
 */
#include "sandbox/sandbox_source.h"

#include "base/unicode_trim.h"
#include "sandbox/lossy_utf8.h"

namespace tavrel::sandbox {
namespace {

SandboxError invalid_source(std::string message) {
  return SandboxError{SandboxErrorKind::InvalidSource, std::move(message)};
}

constexpr std::string_view kHfShape = "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]";

bool is_hf_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::expected<SandboxSource, SandboxError> parse_hf_source(std::string_view rest) {
  std::string_view text = base::trim_unicode_whitespace(rest);
  if (text.empty()) return std::unexpected(invalid_source("hugging face source must include org/repo"));

  HfSource source;
  // The last colon starts the selector. A colon at either end of the text splits nothing off and
  // stays for the later checks: in "org/repo:" it becomes part of the name and fails the character
  // rule.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < text.size()) {
    const std::string_view selector = text.substr(colon + 1);
    // The selector is cut off before '@' is searched, which lets a suite hold one: "org/repo:a@b"
    // leaves "org/repo" without a revision.
    text = text.substr(0, colon);
    const auto slash = selector.find('/');
    if (slash == std::string_view::npos) {
      auto suite = check_source_field("suite", selector);
      if (!suite) return std::unexpected(invalid_source(suite.error()));
      source.suite = std::move(*suite);
    } else {
      const std::string_view suite_part = selector.substr(0, slash);
      const std::string_view task_part = selector.substr(slash + 1);
      // With a slash present there must be exactly one, with text on both sides; "s/", "/t" and
      // "a/b/c" all fail here.
      if (suite_part.empty() || task_part.empty() || task_part.find('/') != std::string_view::npos) {
        return std::unexpected(invalid_source("hugging face selector must look like :suite or :suite/task"));
      }
      auto suite = check_source_field("suite", suite_part);
      if (!suite) return std::unexpected(invalid_source(suite.error()));
      auto task = check_source_field("task", task_part);
      if (!task) return std::unexpected(invalid_source(task.error()));
      source.suite = std::move(*suite);
      source.task = std::move(*task);
    }
  }

  // The last '@' counts: "org/repo@a@b" gives revision "b" and leaves "org/repo@a", whose '@' the
  // name check then refuses.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    if (at == 0 || at + 1 == text.size()) {
      return std::unexpected(invalid_source("hugging face revision must look like @revision"));
    }
    auto revision = check_source_field("revision", text.substr(at + 1));
    if (!revision) return std::unexpected(invalid_source(revision.error()));
    source.revision = std::move(*revision);
    text = text.substr(0, at);
  }

  const auto slash = text.find('/');
  // Exactly one slash, neither first nor last, so both substrings passed to check_hf_name below
  // are non-empty.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size() ||
      text.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(invalid_source(std::string(kHfShape)));
  }
  if (auto owner = check_hf_name("owner", text.substr(0, slash)); !owner) {
    return std::unexpected(invalid_source(owner.error()));
  }
  if (auto name = check_hf_name("repo", text.substr(slash + 1)); !name) {
    return std::unexpected(invalid_source(name.error()));
  }
  // Stored as it stands, without trimming: check_hf_name admits no whitespace, so the remaining
  // text is already in its final form.
  source.repo = std::string(text);
  return source;
}

// Relies on a task coming only with a suite; a lone task would be written as "/task" straight
// after the repository or revision.
void append_selector(std::string& out, const std::optional<std::string>& suite, const std::optional<std::string>& task) {
  if (suite) out += ":" + *suite;
  if (task) out += "/" + *task;
}

void optional_string(base::JsonWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::expected<SandboxSource, SandboxError> parse_sandbox_source(std::string_view input) {
  const std::string_view text = base::trim_unicode_whitespace(input);
  if (text.empty()) return std::unexpected(invalid_source("sandbox source must not be empty"));
  if (text.starts_with("gym://")) {
    const std::string_view id = base::trim_unicode_whitespace(text.substr(6));
    if (id.empty()) return std::unexpected(invalid_source("gym source must include an environment id"));
    return GymSource{std::string(id)};
  }
  if (text.starts_with("hf://")) return parse_hf_source(text.substr(5));
  if (text.find("://") != std::string_view::npos) {
    return std::unexpected(invalid_source("unsupported sandbox source '" + std::string(text) + "'"));
  }
  return GymSource{std::string(text)};
}

std::expected<std::string, std::string> check_source_field(std::string_view label, std::string_view text) {
  // Trimming comes first, so the whitespace test below concerns inner characters only: " main "
  // passes as "main", "ma in" fails.
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  const std::string name(label);
  if (trimmed.empty()) return std::unexpected(name + " must not be empty");
  if (contains_unicode_whitespace(trimmed)) return std::unexpected(name + " must not contain whitespace");
  // The empty case has returned above, so front() is valid. A leading '-' could make a command
  // such as git read the value as an option.
  if (trimmed.front() == '-') return std::unexpected(name + " must not start with '-'");
  return std::string(trimmed);
}

std::expected<void, std::string> check_hf_name(std::string_view label, std::string_view text) {
  // Only the verdict is used, not the trimmed result. A padded name such as "org " passes this
  // step but fails the character loop below, which sees the original text.
  if (auto field = check_source_field(label, text); !field) return std::unexpected(field.error());
  const std::string name(label);
  // front() and back() need a non-empty text, which the field rule has just ensured.
  const char first = text.front();
  const char last = text.back();
  // A leading '-' was already refused by the field rule with its own message; this test adds a
  // leading '.' and both characters at the end.
  if (first == '-' || first == '.' || last == '-' || last == '.') {
    return std::unexpected("hugging face " + name + " must not start or end with '-' or '.'");
  }
  if (text.find("--") != std::string_view::npos || text.find("..") != std::string_view::npos) {
    return std::unexpected("hugging face " + name + " must not contain '--' or '..'");
  }
  for (char c : text) {
    if (!is_hf_name_char(c)) {
      return std::unexpected("hugging face " + name + " may only contain ASCII letters, digits, '-', '_', and '.'");
    }
  }
  return {};
}

std::string source_text(const SandboxSource& source) {
  if (const auto* gym = std::get_if<GymSource>(&source)) return "gym://" + gym->env_id;
  const auto& hf = std::get<HfSource>(source);
  std::string out = "hf://" + hf.repo;
  if (hf.revision) out += "@" + *hf.revision;
  append_selector(out, hf.suite, hf.task);
  return out;
}

std::string source_text(const ResolvedSandboxSource& source) {
  if (const auto* gym = std::get_if<GymSource>(&source)) return "gym://" + gym->env_id;
  const auto& hf = std::get<ResolvedHfSource>(source);
  std::string out = "hf://" + hf.repo + "@" + hf.resolved_revision;
  append_selector(out, hf.suite, hf.task);
  return out;
}

void source_to_json(base::JsonWriter& out, const ResolvedSandboxSource& source) {
  // spec_digest hashes this output, so renaming, reordering or dropping a member changes the
  // digest of the sources concerned. Absent parts are written as null rather than left out.
  out.begin_object();
  if (const auto* gym = std::get_if<GymSource>(&source)) {
    out.key("kind");
    out.string("gym");
    out.key("env_id");
    out.string(gym->env_id);
  } else {
    const auto& hf = std::get<ResolvedHfSource>(source);
    out.key("kind");
    out.string("hf");
    out.key("repo");
    out.string(hf.repo);
    out.key("resolved_revision");
    out.string(hf.resolved_revision);
    out.key("suite");
    optional_string(out, hf.suite);
    out.key("task");
    optional_string(out, hf.task);
  }
  out.end_object();
}

std::string slugify(std::string_view text) {
  std::string out;
  // A separator run is only remembered here and written when the next letter or digit arrives, so
  // a trailing run leaves nothing. "__A__b__" gives "a", then "-b", and the last run is dropped.
  bool pending_dash = false;
  for (char ch : text) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    const bool digit = ch >= '0' && ch <= '9';
    if (!letter && !digit) {
      // Every byte of a non-ASCII character lands here, so a run of them
      // becomes one "-" like any other run.
      pending_dash = true;
      continue;
    }
    // The test for an empty result drops a leading run.
    if (pending_dash && !out.empty()) out += '-';
    pending_dash = false;
    // In ASCII the capitals come before the small letters, so a letter up to 'Z' is a capital; 'P'
    // becomes 'p' whatever the locale.
    out += letter && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return out.empty() ? std::string("env") : out;
}

std::string source_slug(const ResolvedSandboxSource& source) {
  if (const auto* gym = std::get_if<GymSource>(&source)) return slugify(gym->env_id);
  const auto& hf = std::get<ResolvedHfSource>(source);
  // The resolved revision stays out, so two commits of one repository share a slug. "Org/My.Env"
  // with suite "hard" and task "t1" becomes "Org-My.Env-hard-t1", then "org-my-env-hard-t1".
  std::string text = hf.repo;
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  if (hf.suite) text += "-" + *hf.suite;
  if (hf.task) text += "-" + *hf.task;
  return slugify(text);
}

}  // namespace tavrel::sandbox
