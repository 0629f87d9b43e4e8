/*
 * Shortens an over-long rendering in place and appends its original byte count.
 */
#include "wire/reply_kind_debug.h"

namespace tavrel::wire {

void bound_reply_debug_text(std::string& text) {
  if (text.size() <= kReplyKindDebugLimit) return;
  const std::size_t full = text.size();
  // Steps back over UTF-8 continuation bytes so no character is split.
  std::size_t cut = kReplyKindDebugLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (" + std::to_string(full) + " bytes)";
}

}  // namespace tavrel::wire
