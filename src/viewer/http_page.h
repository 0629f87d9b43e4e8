// The viewer's web page: one HTML document with its styles and script.
//
// The script polls the server: the sources every 2 s (one button per
// label, the selected one with the class "sel"), the HUD every 250 ms (one
// line of text) and the frame at most 15 times a second, each one asked
// for only once the one before has loaded or failed. Labels and HUD texts are
// set as text, never as markup. A failed request is ignored, so the page
// keeps polling after the server has gone.
#pragma once

#include <string_view>

namespace tavrel::viewer {

std::string_view viewer_page_html();

}  // namespace tavrel::viewer
