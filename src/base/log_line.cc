// Rendering of events as single stderr lines.
#include "base/log_line.h"

#include <vector>

#include <fmt/format.h>

#include "base/debug_quote.h"

namespace tavrel::base::log {

namespace {

// Takes an unsigned char because a signed char holding a UTF-8 byte such as 0xC3 would be negative
// and pass as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Besides blanks and control bytes, this catches the characters the line uses as its own syntax:
// '=' between name and value, braces around span fields, and the quote and backslash of quoted
// text.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c) || c == ' ' || c == '"' || c == '=' || c == '\\' || c == '{' || c == '}') return true;
  }
  return false;
}

void append_escaped_message(std::string& out, std::string_view message) {
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
  }
}

// leading_space is false where the caller has already written a separator: after '{' or after the
// ": " of an empty message.
void append_fields(std::string& out, std::span<const RenderedField> fields, bool leading_space) {
  bool first = !leading_space;
  for (const RenderedField& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out += f.name;
    out.push_back('=');
    if (f.is_text && needs_quotes(f.text)) {
      out += debug_quote(f.text);
    } else {
      out += f.text;
    }
  }
}

}  // namespace

std::string format_event_line(Level level, std::string_view target, std::string_view message,
                              const detail::SpanData* span, std::span<const RenderedField> fields) {
  std::string out = fmt::format("{:>5} ", level_name(level));

  std::vector<const detail::SpanData*> path;
  // Parents are reached from the inside out, so the path is collected innermost first and written
  // in reverse. A skipped span does not end the walk; its parents can still appear.
  for (const detail::SpanData* s = span; s != nullptr; s = s->parent.get()) {
    if (s->to_stderr) path.push_back(s);
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    out += (*it)->name;
    if (!(*it)->fields.empty()) {
      out.push_back('{');
      // Span fields are kept typed and rendered only here, on writing.
      std::vector<RenderedField> rendered;
      rendered.reserve((*it)->fields.size());
      for (const Field& f : (*it)->fields) rendered.push_back(render_field(f));
      append_fields(out, rendered, false);
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!path.empty()) out.push_back(' ');

  out += target;
  out += ": ";
  append_escaped_message(out, message);
  // With an empty message the first field directly follows ": ", giving "DEBUG t: dropped=1" with
  // a single space.
  append_fields(out, fields, !message.empty());
  return out;
}

}  // namespace tavrel::base::log
