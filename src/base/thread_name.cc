#include "base/thread_name.h"

#include <pthread.h>

#include <cstddef>
#include <string>

namespace tavrel::base {

namespace {
constexpr std::size_t kMaxThreadNameBytes = 15;  // Linux keeps 16 bytes with the NUL
}  // namespace

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tavrel::base
