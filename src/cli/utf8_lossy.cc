#include "cli/utf8_lossy.h"

#include "base/utf8.h"

namespace tavrel::cli {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto valid = base::validate_utf8(bytes);
    if (valid) {
      out += bytes;
      break;
    }
    const auto& e = valid.error();
    out += bytes.substr(0, e.valid_up_to);
    out += "\xEF\xBF\xBD";
    // An incomplete sequence at the end is one ill-formed run.
    const std::size_t bad = e.error_len ? *e.error_len : bytes.size() - e.valid_up_to;
    bytes.remove_prefix(e.valid_up_to + bad);
  }
  return out;
}

}  // namespace tavrel::cli
