#include "wire/grpc_library.h"

#include <mutex>

#include <grpc/grpc.h>

namespace tavrel::wire {

void keep_grpc_initialized() {
  static std::once_flag once;
  // Never paired with grpc_shutdown: the initialisation lives as long as the
  // process, which is the point.
  std::call_once(once, [] { grpc_init(); });
}

}  // namespace tavrel::wire
