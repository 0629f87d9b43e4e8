// Thread naming: the name shown by debuggers, `top -H` and /proc for the
// calling thread.
#pragma once

#include <string_view>

namespace tavrel::base {

// Names the calling thread. Linux keeps at most 15 bytes of a name, so a
// longer one is cut to its first 15 bytes rather than refused. Never fails:
// a name the system does not take leaves the thread unnamed.
void set_current_thread_name(std::string_view name);

}  // namespace tavrel::base
