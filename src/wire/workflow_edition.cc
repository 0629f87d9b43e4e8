// Workflow edition order and negotiation.
#include "wire/workflow_edition.h"

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/unicode_trim.h"
#include "wire/handshake.h"

namespace tavrel::wire {
namespace {

using base::trim_unicode_whitespace;

// Ranks workflow editions as text and picks the greatest one that several lists share. Both
// negotiate_edition and best_common_edition run the same kind of scan: trim an entry, skip it
// unless the other side holds it, and keep the greatest by compare_editions. mutual_editions
// applies that scan to three lists and then to the first two. negotiate_workflow_floor calls it
// with this build's own list and turns the outcome into an error, a warning or a plain result.
std::string join_plain(std::span<const std::string> list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}

// Trims only the list's entries. The caller must pass text that is already trimmed, since padded
// text could never match.
bool contains_trimmed(std::span<const std::string> list, std::string_view trimmed) {
  for (const std::string& entry : list) {
    if (trim_unicode_whitespace(entry) == trimmed) return true;
  }
  return false;
}

}  // namespace

std::strong_ordering compare_editions(std::string_view a, std::string_view b) {
  // Only the first hyphen splits: "2026.06-0.1.0-rc.8" has the base "2026.06" and the remainder
  // "0.1.0-rc.8". Without a hyphen the position is npos, and substr then takes the whole text as
  // the base.
  const std::size_t a_dash = a.find('-');
  const std::size_t b_dash = b.find('-');
  // string_view compares as unsigned bytes, a proper prefix first.
  if (auto base = a.substr(0, a_dash).compare(b.substr(0, b_dash)); base != 0) {
    return base < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const bool a_rest = a_dash != std::string_view::npos;
  const bool b_rest = b_dash != std::string_view::npos;
  // Presence is settled before content, so "2026.06-" ranks above "2026.06". It also keeps npos
  // out of the remainder comparison below, where npos + 1 would wrap to 0 and compare whole texts.
  if (a_rest != b_rest) return a_rest ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a_rest) return std::strong_ordering::equal;
  const int rest = a.substr(a_dash + 1).compare(b.substr(b_dash + 1));
  if (rest == 0) return std::strong_ordering::equal;
  return rest < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::optional<std::string> negotiate_edition(std::span<const std::string> offered) {
  std::optional<std::string_view> best;
  for (std::string_view supported : kSupportedWorkflowEditions) {
    const std::string_view trimmed = trim_unicode_whitespace(supported);
    if (!contains_trimmed(offered, trimmed)) continue;
    // The scan covers the whole supported list, so the result depends on rank and not on the order
    // of that list or of the offer.
    if (!best || compare_editions(trimmed, *best) > 0) best = trimmed;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::expected<std::string, ProtocolError> no_mutual_edition_error(
    const std::optional<std::string>& chosen, std::span<const std::string> offered) {
  if (chosen) return *chosen;
  return std::unexpected(ProtocolError::handshake_failed(fmt::format(
      "no mutual workflow edition with the env: env offered [{}], this runtime supports [{}]",
      join_plain(offered), join_plain(supported_editions()))));
}

std::optional<std::string> best_common_edition(std::span<const std::vector<std::string>> lists) {
  // Must come first, because front() on an empty span is undefined.
  if (lists.empty()) return std::nullopt;
  std::optional<std::string_view> best;
  for (const std::string& entry : lists.front()) {
    const std::string_view candidate = trim_unicode_whitespace(entry);
    // Skipped even when every list has a blank entry; otherwise an empty edition could be agreed
    // on.
    if (candidate.empty()) continue;
    bool everywhere = true;
    // With a single list this range is empty, so each non-blank entry counts as shared.
    for (const std::vector<std::string>& other : lists.subspan(1)) {
      if (!contains_trimmed(other, candidate)) {
        everywhere = false;
        break;
      }
    }
    if (!everywhere) continue;
    // On a tie the later entry wins, which leaves the text unchanged: editions rank equal only
    // when their bytes are equal.
    if (!best || compare_editions(*best, candidate) <= 0) best = candidate;
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<MutualEditions> mutual_editions(const std::vector<std::string>& env,
                                              const std::vector<std::string>& model,
                                              const std::vector<std::string>& runtime) {
  // The order matters: candidates come from the first list, and the two-list call below relies on
  // the environment and the model being the first two.
  const std::vector<std::string> three[] = {env, model, runtime};
  auto three_way = best_common_edition(three);
  if (!three_way) return std::nullopt;
  // Drawn from the environment's list like the three-way one, and with one
  // list fewer to satisfy, so it exists and is never smaller.
  auto env_model = best_common_edition(std::span(three, 2));
  return MutualEditions{std::move(*three_way), env_model ? std::move(*env_model) : *three_way};
}

std::expected<MutualEditions, WireError> negotiate_workflow_floor(const std::vector<std::string>& env,
                                                                  const std::vector<std::string>& model) {
  const std::vector<std::string> runtime = supported_editions();
  auto mutual = mutual_editions(env, model, runtime);
  if (!mutual) {
    return std::unexpected(WireError::protocol(ProtocolError::handshake_failed(fmt::format(
        "no mutual workflow edition across env, model, and runtime: env={}, model={}, runtime={}; "
        "the runtime re-frames env<->model traffic, so a session can only run at an edition all "
        "three support",
        base::debug_quote_list(env), base::debug_quote_list(model), base::debug_quote_list(runtime)))));
  }
  // The env-model choice never ranks below the three-way one, so a difference can only mean that
  // the runtime's list held the session back. The warning does not alter the result.
  if (mutual->three_way != mutual->env_model) {
    TAVREL_WARN("tavrel_grpc::floor",
                fmt::format("runtime is the limiting tier: env and model support workflow edition {} "
                            "but this runtime caps the session to {} \u2014 upgrade the runtime to run "
                            "at the newer edition",
                            mutual->env_model, mutual->three_way),
                TAVREL_FIELD("selected_workflow_edition", mutual->three_way),
                TAVREL_FIELD("desired_workflow_edition", mutual->env_model));
  }
  return std::move(*mutual);
}

}  // namespace tavrel::wire
