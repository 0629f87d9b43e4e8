/*
 * Keeps a thread-local chain of scopes, the innermost in t_catch, and moves a pending
 * non-Exception error into that scope.
 */
#include "python/core/signal_exception_catch.h"

#include <utility>

namespace tavrel::python {
namespace {

thread_local SignalExceptionCatch* t_catch = nullptr;

}  // namespace

SignalExceptionCatch::SignalExceptionCatch(std::function<void()> on_caught)
    : on_caught_(std::move(on_caught)), outer_(t_catch) {
  t_catch = this;
}

// Scopes must end in reverse order of creation, or t_catch would point at a dead one.
SignalExceptionCatch::~SignalExceptionCatch() { t_catch = outer_; }

// caught_ stays true after this, so a later exception is turned into text but not kept.
std::optional<CapturedException> SignalExceptionCatch::take() { return std::exchange(kept_, std::nullopt); }

std::optional<std::string> catch_signal_exception() {
  SignalExceptionCatch* scope = t_catch;
  if (scope == nullptr || PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
  CapturedException error = CapturedException::fetch();
  std::string text = error.text();
  if (scope->caught_) return text;
  scope->kept_.emplace(std::move(error));
  // Set before the callback runs, so a callback that asks caught() already sees true.
  scope->caught_ = true;
  if (scope->on_caught_) scope->on_caught_();
  return text;
}

}  // namespace tavrel::python
