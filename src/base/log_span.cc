// Span construction and the per-thread stack of entered spans.
#include "base/log_span.h"

#include <algorithm>

#include "base/log.h"
#include "base/log_sink.h"

namespace tavrel::base::log {

namespace {

// Entries are owning handles: a span stays alive while it is entered even if
// every other handle to it is gone.
thread_local std::vector<std::shared_ptr<const detail::SpanData>> t_entered;

}  // namespace

Span Span::create_from(Level level, std::string_view target, std::string_view name,
                       std::span<const Field> fields) {
  auto data = std::make_shared<detail::SpanData>();
  data->level = level;
  data->target = std::string(target);
  data->name = std::string(name);
  data->fields.reserve(fields.size());
  for (const Field& f : fields) data->fields.push_back(render_field(f));
  data->to_stderr = stderr_enabled(level, target);
  if (!t_entered.empty()) data->parent = t_entered.back();
  if (detail::has_sinks()) detail::dispatch_span(*data);
  return Span(std::move(data));
}

Span Span::current() {
  if (t_entered.empty()) return Span();
  return Span(t_entered.back());
}

std::string_view Span::name() const { return data_ ? std::string_view(data_->name) : std::string_view(); }

SpanGuard::SpanGuard(const Span& span) {
  if (!span.data_) return;
  t_entered.push_back(span.data_);
  entered_ = span.data_.get();
}

SpanGuard::~SpanGuard() {
  if (entered_ == nullptr) return;
  // Normally the top entry; search from the top when guards die out of order.
  auto it = std::find_if(t_entered.rbegin(), t_entered.rend(),
                         [this](const auto& entry) { return entry.get() == entered_; });
  if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
}

}  // namespace tavrel::base::log
