// libFuzzer target over the workflow edition order and the choice of a
// common edition, with the lists a peer's handshake offers. The input is up
// to three lists (environment, model, runtime) separated by newlines, their
// entries by commas. Properties:
// - the order is a total order: equal to itself, antisymmetric, transitive
//   over the first three entries;
// - a negotiated edition is one this build supports;
// - a common edition is a non-empty trimmed entry of the first list that
//   every other list holds, and the environment-model choice never ranks
//   below the three-way one.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_trim.h"
#include "wire/handshake.h"
#include "wire/workflow_edition.h"

namespace {

using namespace tavrel;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (true) {
    const auto at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool holds(const std::vector<std::string>& list, std::string_view trimmed) {
  for (const auto& entry : list) {
    if (base::trim_unicode_whitespace(entry) == trimmed) return true;
  }
  return false;
}

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

void check_order(const std::vector<std::string>& entries) {
  for (const auto& a : entries) {
    if (wire::compare_editions(a, a) != 0) std::abort();
    for (const auto& b : entries) {
      if (wire::compare_editions(a, b) != reversed(wire::compare_editions(b, a))) std::abort();
    }
  }
  if (entries.size() >= 3) {
    const auto& a = entries[0];
    const auto& b = entries[1];
    const auto& c = entries[2];
    if (wire::compare_editions(a, b) <= 0 && wire::compare_editions(b, c) <= 0 && wire::compare_editions(a, c) > 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<std::string>> lists;
  for (const auto& line : split(text, '\n')) lists.push_back(split(line, ','));
  if (lists.size() > 3) lists.resize(3);

  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  if (all.size() > 16) all.resize(16);
  check_order(all);

  if (auto chosen = wire::negotiate_edition(lists[0])) {
    if (!wire::is_supported_edition(*chosen) || !holds(lists[0], *chosen)) std::abort();
  }
  (void)wire::no_mutual_edition_error(wire::negotiate_edition(lists[0]), lists[0]);

  if (auto common = wire::best_common_edition(lists)) {
    if (common->empty() || base::trim_unicode_whitespace(*common) != *common) std::abort();
    for (const auto& list : lists) {
      if (!holds(list, *common)) std::abort();
    }
  }
  while (lists.size() < 3) lists.emplace_back();
  if (auto mutual = wire::mutual_editions(lists[0], lists[1], lists[2])) {
    if (wire::compare_editions(mutual->env_model, mutual->three_way) < 0) std::abort();
  }
  if (auto floor = wire::negotiate_workflow_floor(lists[0], lists[1])) {
    if (!wire::is_supported_edition(floor->three_way)) std::abort();
  } else {
    (void)floor.error().message();
  }
  return 0;
}
