// The on/off test of the environment variables that switch diagnostics on.
#pragma once

namespace tavrel::python {

// True only when the variable is set and equals exactly one of "1", "on",
// "ON", "yes", "YES", "true", "TRUE" (byte for byte: "True", "on " and "2"
// are off). Read at every call.
bool env_flag(const char* name);

}  // namespace tavrel::python
