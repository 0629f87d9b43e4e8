/*
 * Turns one list of words into an exit status. The words are parsed against the grammar tree and
 * converted to a typed Cli; a parser failure ends the run there. Otherwise the account state is
 * opened if the command needs it, and a CommandContext carrying streams, style, store and host is
 * handed to run_command, which picks the handler by variant alternative. Errors from handlers
 * travel back as CliError values and are printed in one place, at the end of cli_main.
 */
#include "cli/cli_main.h"

#include <optional>
#include <utility>
#include <variant>

#include "cli/cli_command_context.h"
#include "cli/cli_lines.h"
#include "cli/command_grammar.h"
#include "cli/config_store.h"
#include "cli/credential_helper.h"
#include "cli/login_command.h"
#include "cli/org_commands.h"
#include "cli/profile_commands.h"
#include "cli/registry_login.h"
#include "cli/viewtest.h"

namespace tavrel::cli {

namespace {

using Status = std::expected<int, CliError>;

// Gives a handler that reports only success or failure the exit status 0; whoami and
// credential_helper bypass it because they return a status of their own.
Status succeeded(std::expected<void, CliError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return 0;
}

// Must agree with run_command: the two commands excluded here are the ones it answers before
// asking for the profile state. Excluding another without moving its branch would make it fail for
// lack of a store.
bool takes_account_state(const CliCommand& command) {
  return !std::holds_alternative<CliCommand::Version>(command.value) &&
         !std::holds_alternative<CliCommand::Viewtest>(command.value);
}

asio::awaitable<Status> run_profile_command(CommandContext& ctx, ConfigStore& store, const ProfileCommand& command) {
  if (std::holds_alternative<ProfileCommand::List>(command.value)) {
    co_return succeeded(co_await render_profiles(ctx.rt, store, ctx.out, ctx.out_style));
  }
  if (const auto* use = std::get_if<ProfileCommand::Use>(&command.value)) {
    co_return succeeded(co_await profile_use(ctx.rt, store, use->name, ctx.out, ctx.out_style));
  }
  // The remaining alternative is taken with std::get, which throws std::bad_variant_access if
  // ProfileCommand gains a kind that has no branch above.
  const auto& remove = std::get<ProfileCommand::Remove>(command.value);
  co_return succeeded(co_await profile_remove(ctx.rt, store, remove.name, ctx.out, ctx.out_style));
}

asio::awaitable<Status> run_command(CommandContext& ctx, const CliCommand& command) {
  if (std::holds_alternative<CliCommand::Version>(command.value)) {
    co_return succeeded(print_version(ctx.out, ctx.out_style));
  }
  if (const auto* view = std::get_if<CliCommand::Viewtest>(&command.value)) {
    co_return succeeded(co_await viewtest(ctx.rt, view->args, ctx.err));
  }
  // From here on each command works on the store, so a missing one ends the run as an ordinary
  // error rather than a null dereference.
  auto state = ctx.profile_state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  ConfigStore& store = **state;
  if (const auto* login = std::get_if<CliCommand::Login>(&command.value)) {
    // Clock and sleeper are replaced independently: a host that sets only one gets the system's
    // for the other.
    const LoginPacing pacing{ctx.host.clock ? *ctx.host.clock : base::system_clock(),
                             ctx.host.sleeper ? *ctx.host.sleeper : system_sleeper(), ctx.host.interrupts};
    co_return succeeded(co_await login_command(ctx.rt, login->args, store, ctx.out, ctx.out_style, pacing));
  }
  if (const auto* logout_command = std::get_if<CliCommand::Logout>(&command.value)) {
    co_return succeeded(co_await logout(ctx.rt, store, logout_command->args.profile, ctx.out, ctx.out_style));
  }
  if (const auto* who = std::get_if<CliCommand::Whoami>(&command.value)) {
    co_return co_await whoami(ctx.rt, store, who->args.profile, ctx.out, ctx.out_style);
  }
  if (const auto* profile = std::get_if<CliCommand::Profile>(&command.value)) {
    co_return co_await run_profile_command(ctx, store, profile->args.command);
  }
  if (const auto* registry = std::get_if<CliCommand::Registry>(&command.value)) {
    const RegistryCommand& sub = registry->args.command;
    if (const auto* login_sub = std::get_if<RegistryCommand::Login>(&sub.value)) {
      co_return succeeded(co_await registry_login(ctx.rt, store, login_sub->args.profile, ctx.out, ctx.out_style));
    }
    const auto& helper = std::get<RegistryCommand::CredentialHelper>(sub.value);
    co_return co_await credential_helper(ctx.rt, store, helper.args.operation, ctx.out, ctx.host.stdin_fd);
  }
  const OrgCommand& org = std::get<CliCommand::Org>(command.value).args.command;
  if (const auto* list = std::get_if<OrgCommand::List>(&org.value)) {
    co_return succeeded(co_await org_list(ctx.rt, store, list->args.profile, ctx.out, ctx.out_style));
  }
  const auto& change = std::get<OrgCommand::Switch>(org.value);
  co_return succeeded(co_await org_switch(ctx.rt, store, change.id, change.args.profile, ctx.out, ctx.out_style));
}

}  // namespace

// The pointer is borrowed from the context, which does not own the store.
std::expected<ConfigStore*, CliError> CommandContext::profile_state() {
  if (store == nullptr) return std::unexpected(CliError::make("profile command has profile state"));
  return store;
}

asio::awaitable<std::expected<int, CliError>> cli_main(base::Runtime& rt, std::vector<std::string> args,
                                                       OutputStream& out, OutputStream& err, bool out_is_terminal,
                                                       bool err_is_terminal, CliHost host) {
  const StreamStyle out_style = stream_supports_color(out_is_terminal);
  const StreamStyle err_style = stream_supports_color(err_is_terminal);

  // The parser expects the program name as the first word, so it is put before the caller's
  // arguments.
  const CommandSpec tree = cli_command();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("tavrel");
  for (std::string& arg : args) words.push_back(std::move(arg));

  // Exactly one of the two is set after the chain below, so once the failure branch has returned,
  // `cli` holds a value.
  std::optional<Cli> cli;
  std::optional<ParseFailure> failure;
  if (auto matches = parse_args(tree, words); !matches) {
    failure = std::move(matches.error());
  } else if (auto converted = cli_from_matches(tree, *matches); !converted) {
    failure = std::move(converted.error());
  } else {
    cli = std::move(*converted);
  }
  if (failure) {
    // The parser's text goes out exactly as rendered, never coloured.
    OutputStream& stream = failure->asked_for() ? out : err;
    if (auto written = write_text(stream, failure->rendered); !written) co_return std::unexpected(written.error());
    co_return failure->asked_for() ? 0 : 2;
  }

  // Lives in this coroutine's frame because the context keeps a raw pointer to its content; it
  // must stay in place until run_command has finished.
  std::optional<ConfigStore> store;
  if (takes_account_state(cli->command)) {
    auto open = []() { return open_config_store(); };
    // Opening the store touches files, so it runs on the blocking pool while this coroutine waits.
    auto opened = co_await rt.run_blocking(open);
    if (!opened) {
      if (auto r = print_error(err, err_style, opened.error()); !r) co_return std::unexpected(r.error());
      co_return 1;
    }
    store = std::move(*opened);
    // The replacement has to happen before any command runs, so that no handler sees the default
    // credential store.
    if (host.secret_store != nullptr) store->secret_store = host.secret_store;
  }

  CommandContext ctx{rt, out, out_style, err, store ? &*store : nullptr, host};
  Status status = co_await run_command(ctx, cli->command);
  if (!status) {
    if (auto r = print_error(err, err_style, status.error()); !r) co_return std::unexpected(r.error());
    co_return 1;
  }
  co_return *status;
}

}  // namespace tavrel::cli
