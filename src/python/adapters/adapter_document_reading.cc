/*
 * Turns JSON text into one of the two adapter documents, or into a finished error sentence. Both
 * public parsers go through read_document, which checks the size, then runs the decoder it was
 * given, then words a decoder failure with document_error_text. Nothing here touches Python, so a
 * failure travels back as a plain string.
 */
#include "python/adapters/adapter_document_reading.h"

#include <fmt/format.h>

#include "adapters/spec_numbers.h"

namespace tavrel::python {
namespace {

// The limit is inclusive and counts bytes, not characters.
std::expected<void, std::string> check_document_size(std::string_view what, std::string_view text) {
  if (text.size() <= adapters::MAX_SPEC_BYTES) return {};
  return std::unexpected(fmt::format("invalid {}: spec is {} bytes, over the {}-byte limit", what, text.size(),
                                     adapters::MAX_SPEC_BYTES));
}

template <class Document, class Decoder>
std::expected<Document, std::string> read_document(std::string_view what, std::string_view text, Decoder decode) {
  if (auto size = check_document_size(what, text); !size) return std::unexpected(std::move(size.error()));
  // Runs only after the size check has passed, so oversized text never reaches a decoder.
  auto document = decode(text);
  if (!document) return std::unexpected(document_error_text(what, document.error()));
  return std::move(*document);
}

}  // namespace

std::string_view trim_json_error_location(std::string_view message) {
  const std::size_t cut = message.find(" at line ");
  return cut == std::string_view::npos ? message : message.substr(0, cut);
}

std::string document_error_text(std::string_view what, const adapters::DecodeError& error) {
  const std::string_view message = trim_json_error_location(error.message);
  if (error.location.segments.empty()) return fmt::format("invalid {}: {}", what, message);
  return fmt::format("invalid {} at {}: {}", what, error.location.display(), message);
}

std::expected<adapters::EnvTags, std::string> parse_env_tags_json(std::string_view text) {
  return read_document<adapters::EnvTags>("env tags", text, adapters::decode_env_tags);
}

std::expected<adapters::ModelSpec, std::string> parse_model_spec_json(std::string_view text) {
  return read_document<adapters::ModelSpec>("model spec", text, adapters::decode_model_spec);
}

}  // namespace tavrel::python
