#include "python/client/shared_runtimes.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/fork_watch.h"
#include "python/core/fork_refusal.h"

namespace tavrel::python {
namespace {

struct SharedRuntimeSlot {
  std::string_view name_prefix;
  std::string_view failure_text;
  std::mutex build_mutex;
  std::atomic<base::Runtime*> runtime{nullptr};
};

std::expected<base::Runtime*, PyExceptionValue> shared_runtime_in(SharedRuntimeSlot& slot) {
  // A child forked after the slot was filled holds the parent's runtime
  // without its threads, and gRPC besides.
  if (base::forked_after_threads_started()) return std::unexpected(forked_child_refusal());
  if (base::Runtime* built = slot.runtime.load(std::memory_order_acquire)) return built;
  std::lock_guard lock(slot.build_mutex);
  if (base::Runtime* built = slot.runtime.load(std::memory_order_acquire)) return built;
  auto created = base::Runtime::create({.name_prefix = std::string(slot.name_prefix)});
  if (!created) {
    return std::unexpected(PyExceptionValue{PyExceptionKind::RuntimeError,
                                            fmt::format("{}: {}", slot.failure_text, created.error().message())});
  }
  // Never freed: joining its threads at exit could wait for a call that an
  // exiting interpreter will never let finish.
  base::Runtime* built = created->release();
  base::mark_fork_unsafe_threads_started();
  slot.runtime.store(built, std::memory_order_release);
  return built;
}

SharedRuntimeSlot& client_runtime_slot() {
  static SharedRuntimeSlot* slot =
      new SharedRuntimeSlot{"tavrel-client", "failed to build shared tavrel client runtime", {}, {}};
  return *slot;
}

SharedRuntimeSlot& model_runtime_slot() {
  static SharedRuntimeSlot* slot =
      new SharedRuntimeSlot{"tavrel-model", "failed to build shared tavrel model runtime", {}, {}};
  return *slot;
}

}  // namespace

std::expected<base::Runtime*, PyExceptionValue> shared_client_runtime() {
  return shared_runtime_in(client_runtime_slot());
}

std::expected<base::Runtime*, PyExceptionValue> shared_model_runtime() {
  return shared_runtime_in(model_runtime_slot());
}

}  // namespace tavrel::python
