// The nesting bound every config.toml passes before it is parsed.
//
// The TOML reader recurses once per part of a dotted key or table header and
// once per nested array or inline table, and so does the destruction of what
// it built: a hand-edited file holding `a.a.….a = 1` with tens of thousands
// of parts would overflow the stack. This scan reads the text once, without
// recursion, and measures every key's depth: the parts of the table header
// above it, the parts of the key itself, and the arrays and inline tables it
// sits in. Strings and comments are skipped as TOML reads them. The scan
// never refuses a document the reader would accept within the bound; its
// measure of a malformed document may be off, which the reader then refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::cli {

// Far above any config this system writes (a key sits four levels deep).
inline constexpr std::size_t kMaxConfigTomlDepth = 64;

// "the document is nested or dotted deeper than {max} levels (line {L})"
// for the first place that is deeper than `max`; nothing when none is.
std::optional<std::string> toml_depth_refusal(std::string_view text, std::size_t max = kMaxConfigTomlDepth);

}  // namespace tavrel::cli
