// HudRecord: the one-line heads-up display that the viewer's terminal line and
// web page both show.
//
// Field names are the keyword names the caller feeds and the keys of the
// page's HUD document. Each field's "not applicable" value is its default
// here, so a record built from only the fields a caller knows reads right.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::viewer {

struct HudRecord {
  std::string outcome;       // free text about the episode (empty)
  std::int64_t step = 0;     // step within the episode
  double reward = 0;         // cumulative reward of the episode
  double fps = 0;            // the viewer's own measured draw rate, never the caller's
  double model_ms = 0;       // model time per step in milliseconds
  double env_ms = 0;         // environment time per step in milliseconds
  double sps = 0;            // evaluation throughput, steps per second
  double elapsed_s = 0;      // seconds since the episode began
  std::int64_t episode = 0;  // episode index
  std::int64_t episodes = 0;
  std::int64_t seed = -1;    // any negative value means the episode has no seed
  std::int64_t chunk_pos = 0;
  std::int64_t chunk_len = 0;  // 1 means no chunking
  std::uint32_t width = 0;     // of the selected source's frames
  std::uint32_t height = 0;

  friend bool operator==(const HudRecord&, const HudRecord&) = default;
};

}  // namespace tavrel::viewer
