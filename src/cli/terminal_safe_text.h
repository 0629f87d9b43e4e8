// The command line shows outside texts through base's terminal_safe_text,
// which the viewer's terminal view shares.
#pragma once

#include "base/terminal_safe_text.h"

namespace tavrel::cli {

using base::terminal_safe_text;

}  // namespace tavrel::cli
