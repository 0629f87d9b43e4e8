// Episode labels and ordinals.
#include "runtime/episode_table.h"

#include <limits>

#include <fmt/format.h>

namespace tavrel::runtime {

// Gives each new episode id the next ordinal and a label made from it, and keeps both for later
// lookups. Ordinal 7 reads "ep-000007"; beyond six digits the label grows.
std::string format_episode_label(std::int64_t ordinal) { return fmt::format("ep-{:06}", ordinal); }

AssignedLabels EpisodeTable::assign_episode_labels(std::span<const std::string> ids, bool follow_up) {
  AssignedLabels out;
  out.labels.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (id.empty()) {
      // The empty label keeps labels[i] in step with ids[i].
      out.labels.emplace_back();
      continue;
    }
    // A known id, even one repeated within this call, keeps its label, uses up no ordinal and
    // isn't reported as started.
    if (auto known = records_.find(id); known != records_.end()) {
      out.labels.push_back(known->second.label);
      continue;
    }
    ++last_ordinal_;
    const auto lane = static_cast<std::uint32_t>(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
    EpisodeRecord record{format_episode_label(last_ordinal_), last_ordinal_, lane, follow_up};
    out.labels.push_back(record.label);
    out.started.push_back(StartedEpisode{id, record.label, record.ordinal, lane, follow_up});
    records_.emplace(id, std::move(record));
  }
  return out;
}

// Null for an id that was never assigned.
const EpisodeRecord* EpisodeTable::find(const std::string& episode_id) const {
  auto it = records_.find(episode_id);
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace tavrel::runtime
