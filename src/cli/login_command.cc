/*
 * Runs a device sign-in from profile lookup to stored credentials. login_command fetches the
 * sign-in config, requests a device code and shows it through present_code; poll_for_approval then
 * asks the token endpoint until read_token_reply yields a final result or the code expires. One
 * HTTP client carries these requests one after another. Storing comes after all network steps and
 * the interrupt check, so an error or cancellation before it returns without reaching
 * record_login.
 */
#include "cli/login_command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/saturating_time.h"
#include "cli/account_identity.h"
#include "cli/browser_opener.h"
#include "cli/cli_lines.h"
#include "cli/platform_records.h"
#include "cli/platform_requests.h"
#include "cli/terminal_safe_text.h"

namespace tavrel::cli {

namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr const char* kCodeExpired = "the sign-in code expired; run `tavrel login` again";

using Polled = std::expected<AccountSession, CliError>;

// What one token reply means for the polling.
struct PollStep {
  enum class Kind { Approved, Pending, SlowDown, Failed } kind;
  // Filled for Approved and Failed, the two kinds that end the polling. poll_for_approval
  // dereferences it for them without a check, so a new final kind has to fill it as well.
  std::optional<Polled> outcome;
};

// Sorts a reply in a fixed order: a body that broke off is fatal whatever the status, a 2xx must
// parse as tokens, and the rest is read as a denial. A 400 with "authorization_pending" keeps the
// polling going, while one with "access_denied" ends it.
PollStep read_token_reply(const HttpReply& reply) {
  if (reply.body_error) {
    return {PollStep::Kind::Failed, Polled(std::unexpected(CliError::with_context("reading token endpoint response",
                                                                                    *reply.body_error)))};
  }
  if (reply.status >= 200 && reply.status <= 299) {
    auto tokens = decode_document<TokenResponse>(reply.body);
    if (!tokens) {
      return {PollStep::Kind::Failed,
              Polled(std::unexpected(CliError::with_context("parsing token response", tokens.error().display())))};
    }
    return {PollStep::Kind::Approved, Polled(session_from_token_response(std::move(*tokens)))};
  }
  // A reply that is no denial (an HTML error page of a proxy) is skipped.
  auto denial = decode_document<TokenDenial>(reply.body);
  // Skipped replies are not counted; what limits them is the deadline in poll_for_approval.
  if (!denial || denial->error.empty() || denial->error == "authorization_pending") return {PollStep::Kind::Pending, {}};
  if (denial->error == "slow_down") return {PollStep::Kind::SlowDown, {}};
  std::string message;
  if (denial->error == "access_denied") {
    message = "sign-in was declined";
  } else if (denial->error == "expired_token") {
    message = kCodeExpired;
  } else {
    message = "the token endpoint rejected the sign-in: " + token_denial_message(*denial);
  }
  return {PollStep::Kind::Failed, Polled(std::unexpected(CliError::make(std::move(message))))};
}

// Nanoseconds left until `deadline` (none: unbounded), 0 once reached.
std::uint64_t left_ns(const base::Clock& clock, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return base::kMaxNanos;
  return base::elapsed_ns_between(clock.monotonic_now(), *deadline);
}

asio::awaitable<Polled> poll_for_approval(base::Runtime& rt, HttpClient& client, const SignInConfig& config,
                                          const DeviceAuthorization& device, OutputStream& out, StreamStyle style,
                                          LoginPacing pacing) {
  // The lifetime comes from the server in seconds. Saturating arithmetic keeps a huge value from
  // wrapping round to a short deadline.
  const auto deadline =
      base::deadline_after_ns(pacing.clock.monotonic_now(), base::saturating_mul_ns(device.expires_in, kSecondNs));
  // A missing interval means 5 s, an explicit 0 is raised to 1 s so that the loop does not poll
  // without pause, and other values are taken as seconds.
  std::uint64_t interval_ns = !device.interval    ? 5 * kSecondNs
                              : *device.interval == 0 ? kSecondNs
                                                      : base::saturating_mul_ns(*device.interval, kSecondNs);
  const FormPairs form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                       {"device_code", device.device_code},
                       {"client_id", config.client_id}};
  for (;;) {
    const std::uint64_t left = left_ns(pacing.clock, deadline);
    if (left == 0) co_return std::unexpected(CliError::make(kCodeExpired));
    // The wait precedes even the first request and is cut to the time left: with a 5 s interval
    // and 3 s left it sleeps 3 s, and the check after it then ends the polling without another
    // request.
    co_await pacing.sleeper.sleep(base::ns_to_duration_saturating(std::min(interval_ns, left)));
    if (left_ns(pacing.clock, deadline) == 0) co_return std::unexpected(CliError::make(kCodeExpired));
    auto reply = co_await post_form(rt, client, config.token_endpoint, form);
    // Getting no reply at all ends the sign-in, unlike an unreadable error page, which costs only
    // one round.
    if (!reply) {
      co_return std::unexpected(CliError::with_context("polling for sign-in approval", std::move(reply.error())));
    }
    PollStep step = read_token_reply(*reply);
    switch (step.kind) {
      case PollStep::Kind::Approved:
      case PollStep::Kind::Failed:
        co_return std::move(*step.outcome);
      case PollStep::Kind::SlowDown:
        // The increase lasts for the rest of the polling and adds up: after two such replies a 5 s
        // interval has become 15 s.
        interval_ns = base::saturating_add_ns(interval_ns, 5 * kSecondNs);
        break;
      case PollStep::Kind::Pending:
        // Dots go to terminals alone, so redirected output stays free of them. No newline follows
        // a dot, so it needs the explicit flush to show up at once.
        if (style.is_terminal) {
          if (auto r = write_text(out, "."); !r) co_return std::unexpected(std::move(r.error()));
          if (auto r = flush_stream(out); !r) co_return std::unexpected(std::move(r.error()));
        }
        break;
    }
  }
}

// Steps 6 to 9 of the sign-in: where to go, the code, the waiting line.
std::expected<void, CliError> present_code(const DeviceAuthorization& device, OutputStream& out, StreamStyle style) {
  const std::string address = terminal_safe_text(device.verification_uri_complete.value_or(device.verification_uri));
  // The browser gets the address exactly as the server sent it; the copy passed through
  // terminal_safe_text is for display only. Both prefer the complete address when the server gave
  // one.
  const std::string& raw_address = device.verification_uri_complete ? *device.verification_uri_complete
                                                                     : device.verification_uri;
  std::string text;
  // The order of the operands matters: without a terminal, open_browser is not called at all.
  if (style.is_terminal && open_browser(raw_address)) {
    text = paint_check(style, "Browser opened") + "\n  If it did not open, visit:\n";
  } else {
    text = "Open this URL in your browser:\n";
  }
  text += "  " + paint_cyan(style, address) + "\n\n";
  if (auto r = write_text(out, text); !r) return r;
  if (auto r = print_row(out, style, "Confirm code", paint_bold(style, terminal_safe_text(device.user_code))); !r) {
    return r;
  }
  // Rounds up, so 90 s reads as 2 min and 1 s as 1 min. Dividing first avoids the overflow that
  // adding 59 beforehand could cause for very large values.
  const std::uint64_t minutes = device.expires_in / 60 + (device.expires_in % 60 != 0 ? 1 : 0);
  if (auto r = write_text(out, "\n" + paint_dim(style, "\u25cc") + " Waiting for approval (expires in " +
                                   std::to_string(minutes) + " min)");
      !r) {
    return r;
  }
  // The line stays open so that the polling dots land on it; login_command ends it once the
  // polling is over.
  return flush_stream(out);
}

}  // namespace

asio::awaitable<std::expected<void, CliError>> login_command(base::Runtime& rt, const LoginArgs& args,
                                                             ConfigStore& store, OutputStream& out,
                                                             StreamStyle style, LoginPacing pacing) {
  auto login = resolve_login(store, args.profile.profile, args.platform);
  if (!login) co_return std::unexpected(std::move(login.error()));
  // Relies on resolve_login having filled platform_url whenever it succeeds.
  const std::string platform = *login->platform_url;
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));

  if (auto r = print_heading(out, style, "Sign in to Tavrel"); !r) co_return r;
  if (auto r = print_row(out, style, "Profile", login->name); !r) co_return r;
  if (auto r = print_row(out, style, "Platform", platform); !r) co_return r;
  if (auto r = write_text(out, "\n"); !r) co_return r;
  // Flushed before the first request, so the heading is visible while the network is slow.
  if (auto r = flush_stream(out); !r) co_return r;

  auto config = co_await fetch_sign_in_config(rt, *client, platform);
  if (!config) co_return std::unexpected(std::move(config.error()));
  const FormPairs authorize_form{{"client_id", config->client_id}};
  auto authorize_reply = co_await post_form(rt, *client, config->device_authorization_endpoint, authorize_form);
  if (!authorize_reply) {
    co_return std::unexpected(
        CliError::with_context("requesting device authorization", std::move(authorize_reply.error())));
  }
  auto device = read_json<DeviceAuthorization>(*authorize_reply, "requesting device authorization");
  if (!device) co_return std::unexpected(std::move(device.error()));
  if (auto r = present_code(*device, out, style); !r) co_return r;

  Polled polled = co_await poll_for_approval(rt, *client, *config, *device, out, style, pacing);
  // The waiting line is closed whatever the polling gave; a failure here
  // wins, and nothing is recorded.
  if (auto r = write_text(out, "\n"); !r) co_return r;
  if (!polled) co_return std::unexpected(std::move(polled.error()));

  // A copy for the identity request, since polled must keep its credentials for record_login.
  const std::optional<std::string> access_token = polled->credentials.access_token;
  auto fetched = co_await fetch_identity(rt, *client, platform, access_token, polled->identity);
  // A failed lookup does not fail the sign-in: the identity from the token reply, which may be
  // absent, is recorded instead.
  std::optional<Identity> identity = fetched ? std::optional<Identity>(std::move(*fetched)) : polled->identity;

  // A Ctrl+C that came while the approval was handled is noticed on the
  // host's next look at signals, which may come after the store: wait for
  // that look first.
  if (pacing.interrupts != nullptr) co_await pacing.interrupts->settle();
  // The captured locals live in this coroutine's frame, which must therefore outlast the job. The
  // job moves identity out, so it is good for a single run.
  auto record_job = [&store, &login, &identity, &polled] {
    return record_login(store, *login, std::move(identity), polled->credentials);
  };
  // Storing can involve blocking keychain calls, so it runs on the blocking pool rather than on
  // the coroutine's thread.
  auto recorded = co_await rt.run_blocking(record_job);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  std::string closing = "\n" + paint_check(style, "Signed in as profile " + login->name) + "\n";
  // Holds a path only when the credentials went to the fallback file.
  if (*recorded) {
    closing += "  " +
               paint_dim(style, "No usable OS keychain; credentials stored in " + recorded->value().string() +
                                    " (mode 0600)") +
               "\n";
  }
  closing += "  " + paint_dim(style, "Next: tavrel registry login") + "\n";
  // The sign-in is already recorded here; a failed write changes the command's result but not what
  // was stored.
  co_return write_text(out, closing);
}

}  // namespace tavrel::cli
