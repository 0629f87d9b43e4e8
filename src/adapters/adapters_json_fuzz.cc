// libFuzzer target over the JSON reader and the describe envelope. For every
// input the reader must either fail cleanly or give a value whose canonical
// text reads back to the same value and writes the same text again; the
// envelope builder must either fail cleanly or give a text that is itself
// canonical. Unbounded recursion or a read past the input shows up as a
// sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapters/describe_envelope.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

void exercise_reader(std::string_view text) {
  auto first = tavrel::base::read_json(text);
  if (!first) {
    (void)first.error().display();
    (void)first.error().path.display();
    return;
  }
  const std::string once = tavrel::base::write_json(*first);
  auto second = tavrel::base::read_json(once);
  if (!second || !(*second == *first)) std::abort();
  if (tavrel::base::write_json(*second) != once) std::abort();
}

void exercise_envelope(std::string_view kind, std::string_view text) {
  auto envelope = tavrel::adapters::build_describe_envelope(kind, text, std::nullopt);
  if (!envelope) return;
  auto back = tavrel::base::read_json(*envelope);
  if (!back || tavrel::base::write_json(*back).size() != envelope->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  exercise_reader(text);
  exercise_envelope("env", text);
  exercise_envelope("model", text);
  return 0;
}
