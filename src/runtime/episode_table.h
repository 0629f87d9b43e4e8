// EpisodeTable: gives every episode id a route meets a label and an
// ordinal, in the order the route first meets it.
//
// Labels are "ep-" and the ordinal zero-padded to at least six digits
// (ep-000001 is a route's first episode, ep-1234567 its 1'234'567th).
// Entries are never removed: the table grows by one per episode started,
// and an episode's label, ordinal, lane and follow-up flag never change.
// Used by one task at a time (the one that drives the route); no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::runtime {

// "ep-" and `ordinal` in at least six digits.
std::string format_episode_label(std::int64_t ordinal);

struct EpisodeRecord {
  std::string label;
  std::int64_t ordinal = 0;
  // The position of the id in the list that registered it: the lane it
  // started on.
  std::uint32_t lane = 0;
  bool follow_up = false;
  friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};

// One episode newly registered by a batch, for the `episode_started` hook.
struct StartedEpisode {
  std::string episode_id;
  std::string label;
  std::int64_t ordinal = 0;
  std::uint32_t lane = 0;
  // False for the episodes of a route's first reset, true for later ones.
  bool follow_up = false;
  friend bool operator==(const StartedEpisode&, const StartedEpisode&) = default;
};

// What one batch of ids came to.
struct AssignedLabels {
  std::vector<std::string> labels;      // one per id, in order
  std::vector<StartedEpisode> started;  // the newly registered ids, in order
};

class EpisodeTable {
 public:
  // For each id in order: an empty id gets an empty label and nothing else;
  // a known id gets its record's label; an unseen id gets the next ordinal
  // and its label, is registered with its position as its lane, and is
  // reported as started. An id twice in one list is registered once.
  AssignedLabels assign_episode_labels(std::span<const std::string> ids, bool follow_up);

  // The id's record, or nullptr.
  const EpisodeRecord* find(const std::string& episode_id) const;

  // The highest ordinal given so far (0 before the first).
  std::int64_t last_ordinal() const { return last_ordinal_; }
  std::size_t size() const { return records_.size(); }

 private:
  std::int64_t last_ordinal_ = 0;
  // Ordered byte-wise by id.
  std::map<std::string, EpisodeRecord, std::less<>> records_;
};

}  // namespace tavrel::runtime
