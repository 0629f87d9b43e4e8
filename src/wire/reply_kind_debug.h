// The diagnostic rendering of a Join reply's kind, shared by the
// environment and model clients for the WARN about a reply nobody waits for
// and the "unexpected message" errors of their typed requests: "None" for a
// reply without a kind, otherwise "Some({Variant}({message}))" with the
// message rendered field by field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tavrel::wire {

// Longest rendering of the kind's message kept. A reply quoted in an error
// or a log line can carry megabytes of infos or actions; past this many
// bytes the message text is cut (at a character boundary) and
// "... ({n} bytes)" names its full length, the frame's closing parentheses
// still following.
inline constexpr std::size_t kReplyKindDebugLimit = 1024;

// Cuts `text` to kReplyKindDebugLimit bytes as described above.
void bound_reply_debug_text(std::string& text);

// The rendering of `kind`, a reply's kind variant whose first alternative
// is std::monostate (no kind); `name_of(message)` gives the variant name of
// each other alternative, whose text comes from its append_debug.
template <class NameOf, class... Kinds>
std::string reply_kind_debug_of(const std::variant<std::monostate, Kinds...>& kind, NameOf name_of) {
  return std::visit(
      [&name_of](const auto& message) -> std::string {
        using K = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<K, std::monostate>) {
          return "None";
        } else {
          std::string text;
          append_debug(text, message);
          bound_reply_debug_text(text);
          std::string out = "Some(";
          out += std::string_view(name_of(message));
          out += '(';
          out += text;
          out += "))";
          return out;
        }
      },
      kind);
}

}  // namespace tavrel::wire
