// RuntimeEndedEpisodes: the ids of the episodes the driver ended itself
// (its step and wall-clock caps) that the environment has not reported yet.
//
// The environment is not told of a runtime truncation; it learns of it from
// the reset that follows, which cuts its episode short, and it reports that
// episode as ended with a later step. That report is the same episode the
// driver already counted: it must be passed over, or the run counts the
// episode twice and resets the lane in the middle of the next one.
//
// Bounded: an environment that never reports the episodes it lost to a
// reset would otherwise grow the record by one id per truncation; past the
// cap the oldest id is forgotten (its report, should it come that late, is
// then counted as the environment's own).
//
// Used by the one task that drives the route; no lock.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace tavrel::runtime {

class RuntimeEndedEpisodes {
 public:
  // Ids kept at most.
  static constexpr std::size_t kCap = 1024;

  // Remembers an episode the driver ended; an empty id is not kept (no
  // report could be matched to it).
  void remember(const std::string& episode_id);

  // True, and the id forgotten, when `episode_id` names an episode the
  // driver ended and the environment now reports: its report is not counted.
  bool take_report(const std::string& episode_id);

  std::size_t size() const { return ids_.size(); }

 private:
  std::deque<std::string> order_;  // oldest first; may hold ids already taken
  std::unordered_set<std::string> ids_;
};

}  // namespace tavrel::runtime
