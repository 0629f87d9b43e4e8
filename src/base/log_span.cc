// Span construction, the pool of span records and the per-thread stack of
// entered spans.
#include "base/log_span.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "base/log.h"
#include "base/log_sink.h"

namespace tavrel::base::log {

namespace {

// Records are reused from the pool of the thread that made or released
// them; a thread keeps at most this many, so the pool stays small whatever
// the traffic (a record freed beyond it is deleted).
constexpr std::size_t kPooledSpansPerThread = 32;
// A released record keeps its fields' text up to this size each.
constexpr std::size_t kKeptFieldBytes = 256;

struct SpanPool {
  std::vector<detail::SpanData*> free;
  ~SpanPool();
};

// Set once this thread's pool is gone (thread exit): records released after
// that, by the thread's other thread-local objects, are deleted.
thread_local bool t_pool_gone = false;
thread_local SpanPool t_pool;

SpanPool::~SpanPool() {
  t_pool_gone = true;
  for (detail::SpanData* data : free) delete data;
  free.clear();
}

// Entries are owning handles: a span stays alive while it is entered even if
// every other handle to it is gone.
thread_local std::vector<detail::SpanRef> t_entered;

}  // namespace

namespace detail {

SpanRef SpanRef::make() {
  SpanData* data = nullptr;
  if (!t_pool_gone && !t_pool.free.empty()) {
    data = t_pool.free.back();
    t_pool.free.pop_back();
  } else {
    data = new SpanData();
  }
  data->references.store(1, std::memory_order_relaxed);
  SpanRef ref;
  ref.data_ = data;
  return ref;
}

void release_span_data(SpanData* data) noexcept {
  // The parent goes now. The fields stay, their text storage with them, for
  // the next span made from fields held elsewhere to copy into (the next
  // span overwrites or drops every one of them); a field text too large to
  // keep idle goes now as well.
  data->parent.reset();
  for (const Field& field : data->fields) {
    const auto* text = std::get_if<std::string>(&field.value());
    if (field.name().capacity() > kKeptFieldBytes || (text != nullptr && text->capacity() > kKeptFieldBytes)) {
      data->fields.clear();
      break;
    }
  }
  if (t_pool_gone || t_pool.free.size() >= kPooledSpansPerThread) {
    delete data;
    return;
  }
  try {
    t_pool.free.push_back(data);
  } catch (...) {
    delete data;
  }
}

}  // namespace detail

namespace {

template <class Fields>
Span make_span(Level level, std::string_view target, std::string_view name, Fields fields) {
  detail::SpanRef ref = detail::SpanRef::make();
  detail::SpanData& data = *ref.get();
  data.level = level;
  data.target.assign(target);
  data.name.assign(name);
  // A reused record still holds its last span's fields: they are assigned
  // over (a copy reuses their text storage), the rest dropped or added.
  if (data.fields.size() > fields.size()) data.fields.erase(data.fields.begin() + fields.size(), data.fields.end());
  data.fields.reserve(fields.size());
  std::size_t i = 0;
  for (auto& f : fields) {
    constexpr bool kCopy = std::is_const_v<std::remove_reference_t<decltype(f)>>;
    if (i < data.fields.size()) {
      if constexpr (kCopy) {
        data.fields[i] = f;
      } else {
        data.fields[i] = std::move(f);
      }
    } else if constexpr (kCopy) {
      data.fields.push_back(f);
    } else {
      data.fields.push_back(std::move(f));
    }
    ++i;
  }
  data.to_stderr = stderr_enabled(level, target);
  if (!t_entered.empty()) data.parent = t_entered.back();
  if (detail::has_sinks()) detail::dispatch_span(data);
  return Span(std::move(ref));
}

}  // namespace

Span Span::create_from(Level level, std::string_view target, std::string_view name,
                       std::span<const Field> fields) {
  return make_span(level, target, name, fields);
}

Span Span::create_moving(Level level, std::string_view target, std::string_view name, std::span<Field> fields) {
  return make_span(level, target, name, fields);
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

// Nothing to set aside is the common case and costs nothing; otherwise the
// work run meanwhile starts from an empty stack and whatever it left
// unbalanced goes with it.
SpansSetAside::SpansSetAside() {
  if (!t_entered.empty()) kept_.swap(t_entered);
}

SpansSetAside::~SpansSetAside() {
  if (!kept_.empty()) t_entered.swap(kept_);
}

}  // namespace tavrel::base::log
