// executor_target: the executor of type T behind an any_io_executor, or
// null when it holds another kind.
//
// asio 1.22's any_executor::target<T>() does not look at the held type: it
// returns the stored object cast to T whatever it is. Asking it whether an
// executor is a strand, or a span executor, therefore always says yes, and
// reading the answer reads another type's bytes (a strand over a type-erased
// executor read as a strand over the io_context gives a garbage io_context).
// Every such question goes through here, which checks the type first.
#pragma once

#include <typeinfo>

#include <asio.hpp>

namespace tavrel::base {

template <class T>
const T* executor_target(const asio::any_io_executor& executor) {
  if (!executor || executor.target_type() != typeid(T)) return nullptr;
  return executor.target<T>();
}

}  // namespace tavrel::base
