/*
 * Makes one pass over the text, switching between expecting a key and reading a value, and stops
 * at the first depth above the bound. Dots add to a key's depth until its '=', which fixes the
 * depth of the value; each bracket opened in that value goes one deeper. Open arrays and inline
 * tables sit on an explicit vector, so deep input does not deepen the call stack.
 */
#include "cli/toml_depth.h"

#include <vector>

namespace tavrel::cli {
namespace {

class DepthScan {
 public:
  DepthScan(std::string_view text, std::size_t max) : text_(text), max_(max) {}

  std::optional<std::string> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        // Only outside all brackets does a line feed end the value; a multi-line array carries on
        // in value mode.
        if (frames_.empty()) start_key();
      } else if (c == '#') {
        skip_comment();
      } else if (c == '"' || c == '\'') {
        skip_string();
      } else if (expecting_key_) {
        if (auto refused = key_char(c)) return refused;
      } else if (auto refused = value_char(c)) {
        return refused;
      }
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    bool inline_table = false;
    std::size_t depth = 0;  // of the values directly inside
  };

  // A frame's depth already includes the header parts, so they are added only at the top level.
  std::size_t base() const { return frames_.empty() ? header_parts_ : frames_.back().depth; }

  std::optional<std::string> too_deep(std::size_t depth) const {
    if (depth <= max_) return std::nullopt;
    return "the document is nested or dotted deeper than " + std::to_string(max_) + " levels (line " +
           std::to_string(line_) + ")";
  }

  void start_key() {
    expecting_key_ = true;
    key_parts_ = 1;
  }

  std::optional<std::string> key_char(char c) {
    if (c == '[' && frames_.empty() && key_parts_ == 1) return header();
    ++pos_;
    if (c == '.') {
      ++key_parts_;
      return too_deep(base() + key_parts_);
    }
    if (c == '=') {
      expecting_key_ = false;
      // Under `[a.b]`, `c.d = [1]` gives 2 + 2 = 4 here, and the 1 inside the array sits at 5.
      value_depth_ = base() + key_parts_;
      return too_deep(value_depth_);
    }
    // Reached by an empty inline table, whose '}' comes while a key is still expected.
    if (c == '}') close();
    return std::nullopt;
  }

  std::optional<std::string> value_char(char c) {
    ++pos_;
    if (c == '[' || c == '{') {
      frames_.push_back(Frame{c == '{', value_depth_ + 1});
      if (c == '{') start_key();
      value_depth_ = frames_.back().depth;
      return too_deep(value_depth_);
    }
    if (c == ']' || c == '}') {
      close();
    } else if (c == ',' && !frames_.empty()) {
      if (frames_.back().inline_table) {
        start_key();
      } else {
        // Back to the array's own depth, since a table among its elements moved it: in `x = [{a =
        // 1}, 2]` it goes 2, 3, 4, then 2 again at the comma.
        value_depth_ = frames_.back().depth;
      }
    }
    return std::nullopt;
  }

  void close() {
    if (!frames_.empty()) frames_.pop_back();
    // What follows a closed bracket belongs to the enclosing value; a comma in an inline table or
    // a top-level line feed starts the next key.
    expecting_key_ = false;
  }

  // `[a.b]` or `[[a.b]]`: the parts count for every key below it.
  std::optional<std::string> header() {
    std::size_t parts = 1;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != ']' && text_[pos_] != '\n') {
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '.') {
        ++parts;
        if (auto refused = too_deep(parts)) return refused;
      }
      ++pos_;
    }
    header_parts_ = parts;
    while (pos_ < text_.size() && text_[pos_] == ']') ++pos_;
    // The rest of the header line is scanned as a value, until its line feed starts a key.
    expecting_key_ = false;
    return std::nullopt;
  }

  void skip_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // A basic or literal string, single-line or multi-line; its line feeds are
  // counted. A single-line string ends at the end of its line at the latest.
  void skip_string() {
    const char quote = text_[pos_];
    const bool basic = quote == '"';
    const bool multi = text_.substr(pos_, 3) == std::string(3, quote);
    pos_ += multi ? 3 : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        // The line feed is left unread so that run() counts it and starts the next key.
        if (!multi) return;
        ++line_;
      } else if (basic && c == '\\') {
        pos_ += 2;
        continue;
      } else if (c == quote) {
        if (!multi) {
          ++pos_;
          return;
        }
        if (text_.substr(pos_, 3) == std::string(3, quote)) {
          // Up to two quotes just before the closing three belong to the text.
          std::size_t run = 3;
          while (run < 5 && pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
          pos_ += run;
          return;
        }
      }
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t max_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t header_parts_ = 0;
  std::size_t key_parts_ = 1;
  std::size_t value_depth_ = 0;
  bool expecting_key_ = true;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::string> toml_depth_refusal(std::string_view text, std::size_t max) {
  return DepthScan(text, max).run();
}

}  // namespace tavrel::cli
