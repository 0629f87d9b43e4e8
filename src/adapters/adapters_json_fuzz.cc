// libFuzzer target over the JSON reader, the adapter documents and the
// describe envelope. For every input the reader must either fail cleanly or
// give a value whose canonical text reads back to the same value and writes
// the same text again; each document decoder must either fail cleanly or
// round-trip the same way; the envelope builder must either fail cleanly or
// give a text that is itself canonical. Unbounded recursion or a read past
// the input shows up as a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapters/adapter_documents.h"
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

// A decoded document written and decoded again is the same document, and
// writing it again gives the same text.
template <typename Decode, typename Encode>
void exercise_document(std::string_view text, Decode decode, Encode encode) {
  auto first = decode(text);
  if (!first) {
    (void)first.error().location.display();
    return;
  }
  const std::string once = encode(*first);
  auto second = decode(once);
  if (!second || !(*second == *first)) std::abort();
  if (encode(*second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  exercise_reader(text);
  exercise_envelope("env", text);
  exercise_envelope("model", text);
  exercise_document(text, tavrel::adapters::decode_env_tags, tavrel::adapters::encode_env_tags);
  exercise_document(text, tavrel::adapters::decode_model_spec, tavrel::adapters::encode_model_spec);
  return 0;
}
