// Recording of events and spans for tests.
#include "base/log_capture.h"

#include <algorithm>

namespace tavrel::base::log {

namespace {

std::optional<std::string> find_field(const CapturedFields& fields, std::string_view name) {
  for (const auto& [key, text] : fields) {
    if (key == name) return text;
  }
  return std::nullopt;
}

CapturedFields copy_fields(std::span<const RenderedField> fields) {
  CapturedFields out;
  out.reserve(fields.size());
  for (const RenderedField& f : fields) out.emplace_back(f.name, f.text);
  return out;
}

// Span fields are kept typed until something records them.
CapturedFields copy_fields(std::span<const Field> fields) {
  CapturedFields out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.emplace_back(f.name(), render_field_value(f.value()));
  return out;
}

// Names from `span` up to the root, reversed to outermost first. A filtered
// capture leaves out spans the filter did not pass, as stderr does.
std::vector<std::string> span_path(const detail::SpanData* span, bool filtered) {
  std::vector<std::string> path;
  for (const detail::SpanData* s = span; s != nullptr; s = s->parent.get()) {
    if (!filtered || s->to_stderr) path.push_back(s->name);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<CapturedFields> span_fields_of(const detail::SpanData* span, bool filtered) {
  std::vector<CapturedFields> out;
  for (const detail::SpanData* s = span; s != nullptr; s = s->parent.get()) {
    if (!filtered || s->to_stderr) out.push_back(copy_fields(s->fields));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::string> CapturedEvent::span_field(std::string_view span, std::string_view name) const {
  for (std::size_t i = spans.size(); i-- > 0;) {
    if (spans[i] != span || i >= span_fields.size()) continue;
    if (auto found = find_field(span_fields[i], name)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const { return find_field(fields, name); }

bool CapturedEvent::in_span(std::string_view name) const {
  return std::find(spans.begin(), spans.end(), name) != spans.end();
}

std::optional<std::string> CapturedSpan::field(std::string_view name) const { return find_field(fields, name); }

LogCapture::LogCapture(Levels levels) : levels_(levels) { detail::attach_sink(this, levels_ == Levels::All); }

LogCapture::~LogCapture() { detail::detach_sink(this, levels_ == Levels::All); }

void LogCapture::on_event(const detail::EventRecord& event) noexcept {
  const bool filtered = levels_ == Levels::Filtered;
  if (filtered && !event.to_stderr) return;
  try {
    CapturedEvent captured{event.level, std::string(event.target), std::string(event.message),
                           span_path(event.span, filtered), copy_fields(event.fields),
                           span_fields_of(event.span, filtered)};
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(captured));
  } catch (...) {
    // Out of memory: the record is lost.
  }
}

void LogCapture::on_span(const detail::SpanData& span) noexcept {
  const bool filtered = levels_ == Levels::Filtered;
  if (filtered && !span.to_stderr) return;
  try {
    CapturedSpan captured{span.level, span.target, span.name, span_path(span.parent.get(), filtered),
                          copy_fields(span.fields)};
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(captured));
  } catch (...) {
  }
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedSpan> LogCapture::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<CapturedEvent> LogCapture::find_if(const std::function<bool(const CapturedEvent&)>& predicate) const {
  // Filters a snapshot, so a predicate may itself query the capture.
  std::vector<CapturedEvent> out = events();
  std::erase_if(out, [&](const CapturedEvent& e) { return !predicate(e); });
  return out;
}

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message) const {
  return find_if([&](const CapturedEvent& e) { return e.message == message; });
}

std::vector<CapturedEvent> LogCapture::with_target(std::string_view target) const {
  return find_if([&](const CapturedEvent& e) { return e.target == target; });
}

std::vector<CapturedEvent> LogCapture::at_level(Level level) const {
  return find_if([&](const CapturedEvent& e) { return e.level == level; });
}

std::optional<CapturedEvent> LogCapture::first_with_message(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const CapturedEvent& e : events_) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

std::vector<CapturedSpan> LogCapture::spans_named(std::string_view name) const {
  std::vector<CapturedSpan> out;
  std::lock_guard lock(mutex_);
  for (const CapturedSpan& s : spans_) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  spans_.clear();
}

}  // namespace tavrel::base::log
