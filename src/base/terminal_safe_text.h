// Texts from outside (the platform, the identity provider, error chains that
// quote them, a caller's camera labels and outcome texts) made fit for a
// terminal: no byte of them may start an escape or control sequence on the
// user's screen.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::base {

// `text` as UTF-8 (invalid sequences replaced), with every control character
// (C0 U+0000..U+001F, DEL U+007F, C1 U+0080..U+009F) written as U+FFFD.
std::string terminal_safe_text(std::string_view text);

}  // namespace tavrel::base
