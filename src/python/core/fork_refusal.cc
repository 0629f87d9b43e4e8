/*
 * Reports a fork as a Python error: the refusal is built as a plain value, and only
 * refuse_in_forked_child sets it on the interpreter.
 */
#include "python/core/fork_refusal.h"

#include <string>

#include "base/fork_watch.h"

namespace tavrel::python {

PyExceptionValue forked_child_refusal() {
  return PyExceptionValue{PyExceptionKind::RuntimeError, std::string(base::kForkedChildText)};
}

bool in_forked_child() noexcept { return base::forked_after_threads_started(); }

PyResult<void> refuse_in_forked_child() {
  if (!in_forked_child()) return {};
  return raise_exception_value(forked_child_refusal());
}

}  // namespace tavrel::python
