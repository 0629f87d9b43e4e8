// ScriptedWords: a WordSource that replays a fixed list of words, so tests
// can steer every branch of a draw and see exactly how many words it took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tavrel::spaces {

class ScriptedWords {
 public:
  ScriptedWords() = default;
  explicit ScriptedWords(std::vector<std::uint32_t> words) : words_(std::move(words)) {}

  // Each value as the two words draw_u64 reads back as that value.
  static ScriptedWords of_u64(std::initializer_list<std::uint64_t> values) {
    ScriptedWords s;
    for (std::uint64_t v : values) s.push_u64(v);
    return s;
  }

  void push_u32(std::uint32_t w) { words_.push_back(w); }
  void push_u64(std::uint64_t v) {
    words_.push_back(static_cast<std::uint32_t>(v));
    words_.push_back(static_cast<std::uint32_t>(v >> 32));
  }

  // Past the end it returns 0 and records the overrun.
  std::uint32_t draw_u32() {
    if (next_ >= words_.size()) {
      overrun_ = true;
      return 0;
    }
    return words_[next_++];
  }
  std::uint64_t draw_u64() {
    const std::uint64_t lo = draw_u32();
    const std::uint64_t hi = draw_u32();
    return lo | (hi << 32);
  }

  std::size_t consumed() const { return next_; }
  bool overrun() const { return overrun_; }

 private:
  std::vector<std::uint32_t> words_;
  std::size_t next_ = 0;
  bool overrun_ = false;
};

}  // namespace tavrel::spaces
