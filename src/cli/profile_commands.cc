/*
 * Carries out logout and the profile list, use and remove commands. Each one wraps its store work
 * in a lambda, awaits it on the blocking pool, and only then writes the result, so a store error
 * is returned before any success text appears. The lambdas hold references, which stay valid
 * because the coroutine frame survives the wait; the caller must likewise keep the store, stream
 * and name alive until the coroutine ends.
 */
#include "cli/profile_commands.h"

#include <algorithm>
#include <vector>

#include "cli/credential_store.h"
#include "cli/terminal_safe_text.h"

namespace tavrel::cli {

namespace {

// Fits the widest status labels, "○ signed out" and "◐ incomplete", at 12 characters each.
constexpr std::size_t kStatusWidth = 12;

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes of "◆"
  // count as one. The cast avoids sign trouble with bytes above 0x7F.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

struct ProfileRow {
  std::string name;
  std::string platform;
  SignInState state;
};

// Works in two passes: the first finds the column widths, the second writes the rows. Both use the
// text after terminal_safe_text, since escaping may change its length and the columns would then
// drift.
std::string profile_table(const Config& config, const std::vector<ProfileRow>& rows, StreamStyle style) {
  // The starting widths are the lengths of the headings "PROFILE" and "PLATFORM", so short rows
  // never make a column narrower than its heading.
  std::size_t name_width = 7;
  std::size_t platform_width = 8;
  // Names and addresses come from a hand-editable file.
  for (const ProfileRow& row : rows) {
    name_width = std::max(name_width, scalar_count(terminal_safe_text(row.name)));
    platform_width = std::max(platform_width, scalar_count(terminal_safe_text(row.platform)));
  }
  // With no default recorded, a profile literally named "default" gets the marker.
  const std::string default_name = config.default_profile.value_or("default");
  std::string text = paint_bold(style, "Profiles") + "\n";
  text += "   " + paint_dim(style, pad_visible("PROFILE", name_width)) + "  " +
          paint_dim(style, pad_visible("PLATFORM", platform_width)) + "  " +
          paint_dim(style, pad_visible("STATUS", kStatusWidth)) + "\n";
  std::string rule;
  // The extra 7 is the three-column marker gutter plus two gaps of two. With minimum widths the
  // rule is 7 + 8 + 12 + 7 = 34 characters long.
  for (std::size_t i = 0; i < name_width + platform_width + kStatusWidth + 7; ++i) rule += "\u2500";
  text += paint_dim(style, rule) + "\n";
  for (const ProfileRow& row : rows) {
    // Compares the raw names, because two different names could look the same once made printable.
    const bool is_default = row.name == default_name;
    const std::string name = pad_visible(terminal_safe_text(row.name), name_width);
    text += is_default ? paint_yellow(style, "\u25c6") : std::string(" ");
    text += "  ";
    text += is_default ? paint_yellow(style, name) : paint_cyan(style, name);
    text += "  " + pad_visible(terminal_safe_text(row.platform), platform_width) + "  ";
    text += pad_visible(sign_in_state_label(style, row.state), kStatusWidth) + "\n";
  }
  text += "\n" + paint_dim(style, "\u25c6 default profile") + "\n";
  return text;
}

}  // namespace

asio::awaitable<std::expected<void, CliError>> logout(base::Runtime& rt, ConfigStore& store,
                                                      const std::optional<std::string>& profile, OutputStream& out,
                                                      StreamStyle style) {
  // Lives in the coroutine frame, so the job's reference to it holds while the pool works.
  const ResolvedProfile resolved = resolve_profile(store, profile);
  auto job = [&store, &resolved] { return delete_credentials(store, resolved.name); };
  auto deleted = co_await rt.run_blocking(job);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // False means there was nothing to delete; that is reported in dimmed text but still succeeds,
  // so logout can be repeated.
  if (*deleted) co_return write_text(out, paint_check(style, "Signed out of profile " + terminal_safe_text(resolved.name)) + "\n");
  co_return write_text(out, paint_dim(style, "Profile " + terminal_safe_text(resolved.name) + " is already signed out.") + "\n");
}

asio::awaitable<std::expected<void, CliError>> render_profiles(base::Runtime& rt, ConfigStore& store,
                                                               OutputStream& out, StreamStyle style) {
  // An empty configuration is answered at once, without a trip to the pool.
  if (store.config.profiles.empty()) {
    co_return write_text(out, paint_dim(style, "No profiles configured.") + "\n\n  Run " +
                                  paint_bold(style, "tavrel login") + " to create one.\n");
  }
  auto job = [&store]() -> std::expected<std::vector<ProfileRow>, CliError> {
    std::vector<ProfileRow> rows;
    for (const auto& [name, profile] : store.config.profiles) {
      auto state = profile_sign_in_state(store, name);
      // One unreadable sign-in state fails the whole listing, and no partial table is written.
      if (!state) return std::unexpected(std::move(state.error()));
      // A profile without a platform shows an em dash instead of an empty cell.
      rows.push_back(ProfileRow{name, profile.platform_url.value_or("\u2014"), *state});
    }
    return rows;
  };
  auto rows = co_await rt.run_blocking(job);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return write_text(out, profile_table(store.config, *rows, style));
}

asio::awaitable<std::expected<void, CliError>> profile_use(base::Runtime& rt, ConfigStore& store,
                                                           const std::string& name, OutputStream& out,
                                                           StreamStyle style) {
  auto job = [&store, &name] { return set_default_profile(store, name); };
  auto set = co_await rt.run_blocking(job);
  if (!set) co_return std::unexpected(std::move(set.error()));
  co_return write_text(out, paint_check(style, "Using profile " + name + " by default") + "\n");
}

asio::awaitable<std::expected<void, CliError>> profile_remove(base::Runtime& rt, ConfigStore& store,
                                                              const std::string& name, OutputStream& out,
                                                              StreamStyle style) {
  auto job = [&store, &name] { return remove_profile(store, name); };
  auto removal = co_await rt.run_blocking(job);
  if (!removal) co_return std::unexpected(std::move(removal.error()));
  // Nothing removed is an error here, unlike a repeated logout.
  if (!removal->removed) co_return std::unexpected(CliError::make("no profile named " + name));
  // A failed write ends the command before the hint, though the removal itself has already
  // happened.
  if (auto r = write_text(out, paint_check(style, "Removed profile " + name) + "\n"); !r) co_return r;
  // The hint needs both a cleared default and a profile left to choose; after the last removal
  // there is nothing to suggest.
  if (removal->default_cleared && !store.config.profiles.empty()) {
    co_return write_text(out, "  " + paint_dim(style, "Choose a new default with `tavrel profile use <name>`.") + "\n");
  }
  co_return std::expected<void, CliError>{};
}

}  // namespace tavrel::cli
