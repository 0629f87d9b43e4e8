// The viewer page's routes: what each request target is answered with.
//
// The method is not looked at. The path is the target up to its first "?",
// compared byte for byte (no decoding, no trailing "/"). "/select" takes
// the first query part whose key is exactly "i" and selects that index when
// it is a plain unsigned decimal (an optional "+") below the number of
// sources; anything else changes nothing. Both action routes answer
// {"ok":true} whatever happened.
#pragma once

#include <string>
#include <string_view>

#include "viewer/http_response.h"
#include "viewer/hud_record.h"
#include "viewer/viewer_shared.h"

namespace tavrel::viewer {

// Answers `target` from, and for "/skip" and "/select" into, `shared`.
HttpResponse http_route(std::string_view target, ViewerShared& shared);

// The compact HUD document, keys in byte order, non-finite numbers as null.
std::string hud_json(const HudRecord& hud);

// {"selected":N,"sources":[...]}.
std::string sources_json(const std::vector<std::string>& sources, std::size_t selected);

}  // namespace tavrel::viewer
