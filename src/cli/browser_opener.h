// open_browser: hands a URL to the desktop's URL opener (xdg-open) without
// waiting for it.
//
// The opener runs as a child with the URL as its own argument (no shell),
// its standard streams on /dev/null; a background thread reaps it so the
// host process keeps no zombie. Only http:// and https:// addresses (any
// case) are opened: the address comes from the identity provider, and any
// other scheme could make the opener start a program.
#pragma once

#include <string_view>

namespace tavrel::cli {

// True when the opener process was started.
bool open_browser(std::string_view url);

}  // namespace tavrel::cli
