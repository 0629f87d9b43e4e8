// A status shown as in the platform error messages: the three-digit code, a
// blank and the registered reason phrase ("404 Not Found"), or
// "<unknown status code>" for a code without one (599).
#pragma once

#include <string>

namespace tavrel::cli {

std::string http_status_text(long code);

}  // namespace tavrel::cli
