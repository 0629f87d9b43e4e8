// The order of work at every entry, in pure C++: binding, then access, then
// the body inside a boundary that turns an escaping C++ exception into a
// failure value. Argument conversion belongs to the body (it needs the
// interpreter); py_entry.h maps the failures to Python exceptions.
//
// Binding comes before access, so a call that binds badly fails with its
// TypeError even on a busy object; the access mark is undone when the body
// returns, fails or throws.
#pragma once

#include <exception>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/core/access_counter.h"
#include "python/core/signature.h"

namespace tavrel::python {

struct EntryFailure {
  enum class Kind {
    BadBinding,  // TypeError with the binder's text
    Busy,        // RuntimeError "Already borrowed" / "Already mutably borrowed"
    Internal,    // RuntimeError with the escaping exception's what()
    OutOfMemory, // MemoryError: an allocation failed (std::bad_alloc)
  };
  Kind kind;
  std::string message;
};

inline constexpr std::string_view kUnknownInternalFailureText = "internal error: unknown C++ exception";

// Runs `body(binding)` after binding the call against `signature` (null for
// an entry without parameters, which gets an empty binding) and taking
// `mode` on `counter` (null for classes without one).
template <class Body>
auto run_entry_steps(const Signature* signature, std::size_t positional_count,
                     std::span<const std::string_view> keyword_names, AccessCounter* counter, AccessMode mode,
                     Body&& body) noexcept -> std::expected<std::invoke_result_t<Body&, const Binding&>, EntryFailure> {
  using Failure = std::unexpected<EntryFailure>;
  try {
    Binding binding;
    if (signature != nullptr) {
      auto bound = bind_arguments(*signature, positional_count, keyword_names);
      if (!bound) return Failure(EntryFailure{EntryFailure::Kind::BadBinding, std::move(bound.error())});
      binding = *bound;
    }
    AccessCounter idle;
    auto hold = (counter != nullptr ? *counter : idle).acquire(counter != nullptr ? mode : AccessMode::None);
    if (!hold) return Failure(EntryFailure{EntryFailure::Kind::Busy, std::string(hold.error())});
    try {
      return body(std::as_const(binding));
    } catch (const std::bad_alloc&) {
      return Failure(EntryFailure{EntryFailure::Kind::OutOfMemory, {}});
    } catch (const std::exception& error) {
      return Failure(EntryFailure{EntryFailure::Kind::Internal, error.what()});
    } catch (...) {
      return Failure(EntryFailure{EntryFailure::Kind::Internal, std::string(kUnknownInternalFailureText)});
    }
  } catch (const std::bad_alloc&) {
    return Failure(EntryFailure{EntryFailure::Kind::OutOfMemory, {}});
  } catch (const std::exception& error) {
    // Only the failure texts above allocate; out of memory there ends here.
    return Failure(EntryFailure{EntryFailure::Kind::Internal, error.what()});
  } catch (...) {
    return Failure(EntryFailure{EntryFailure::Kind::Internal, std::string(kUnknownInternalFailureText)});
  }
}

}  // namespace tavrel::python
