#include "cli/cli_main.h"

#include <optional>
#include <utility>
#include <variant>

#include "cli/cli_command_context.h"
#include "cli/cli_lines.h"
#include "cli/command_grammar.h"
#include "cli/config_store.h"

namespace tavrel::cli {

namespace {

using Status = std::expected<int, CliError>;

Status succeeded(std::expected<void, CliError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return 0;
}

CliError not_built(std::string_view command) {
  return CliError::make("`tavrel " + std::string(command) + "` is not available in this build");
}

bool takes_account_state(const CliCommand& command) {
  return !std::holds_alternative<CliCommand::Version>(command.value) &&
         !std::holds_alternative<CliCommand::Viewtest>(command.value);
}

asio::awaitable<Status> run_command(CommandContext& ctx, const CliCommand& command) {
  if (std::holds_alternative<CliCommand::Version>(command.value)) {
    co_return succeeded(print_version(ctx.out, ctx.out_style));
  }
  if (std::holds_alternative<CliCommand::Login>(command.value)) co_return std::unexpected(not_built("login"));
  if (std::holds_alternative<CliCommand::Logout>(command.value)) co_return std::unexpected(not_built("logout"));
  if (std::holds_alternative<CliCommand::Whoami>(command.value)) co_return std::unexpected(not_built("whoami"));
  if (std::holds_alternative<CliCommand::Registry>(command.value)) co_return std::unexpected(not_built("registry"));
  if (std::holds_alternative<CliCommand::Profile>(command.value)) co_return std::unexpected(not_built("profile"));
  if (std::holds_alternative<CliCommand::Org>(command.value)) co_return std::unexpected(not_built("org"));
  co_return std::unexpected(not_built("viewtest"));
}

}  // namespace

std::expected<ConfigStore*, CliError> CommandContext::profile_state() {
  if (store == nullptr) return std::unexpected(CliError::make("profile command has profile state"));
  return store;
}

asio::awaitable<std::expected<int, CliError>> cli_main(base::Runtime& rt, std::vector<std::string> args,
                                                       OutputStream& out, OutputStream& err, bool out_is_terminal,
                                                       bool err_is_terminal, CliHost host) {
  const StreamStyle out_style = stream_supports_color(out_is_terminal);
  const StreamStyle err_style = stream_supports_color(err_is_terminal);

  const CommandSpec tree = cli_command();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back("tavrel");
  for (std::string& arg : args) words.push_back(std::move(arg));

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

  std::optional<ConfigStore> store;
  if (takes_account_state(cli->command)) {
    auto open = []() { return open_config_store(); };
    auto opened = co_await rt.run_blocking(open);
    if (!opened) {
      if (auto r = print_error(err, err_style, opened.error()); !r) co_return std::unexpected(r.error());
      co_return 1;
    }
    store = std::move(*opened);
    if (host.secret_store != nullptr) store->secret_store = host.secret_store;
  }

  CommandContext ctx{rt, out, out_style, store ? &*store : nullptr, host};
  Status status = co_await run_command(ctx, cli->command);
  if (!status) {
    if (auto r = print_error(err, err_style, status.error()); !r) co_return std::unexpected(r.error());
    co_return 1;
  }
  co_return *status;
}

}  // namespace tavrel::cli
