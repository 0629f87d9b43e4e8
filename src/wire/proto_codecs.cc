/*
 * Reads the three length-delimited value types: each merge takes the next record as a view from
 * the reader, then replaces v with checked text, copied bytes or a shared view.
 */
#include "wire/proto_codecs.h"

#include "base/utf8.h"

namespace tavrel::wire::proto {

std::expected<void, DecodeError> StringCodec::merge(Value& v, ProtoReader& r, int) {
  auto view = r.read_length_delimited();
  if (!view) return std::unexpected(view.error());
  std::string_view text(reinterpret_cast<const char*>(view->data()), view->size());
  // Checked before the assignment, so a record with invalid UTF-8 leaves v as it was.
  if (!base::validate_utf8(text)) return std::unexpected(DecodeError::invalid_utf8());
  v.assign(text);
  return {};
}

std::expected<void, DecodeError> BytesCodec::merge(Value& v, ProtoReader& r, int) {
  auto view = r.read_length_delimited();
  if (!view) return std::unexpected(view.error());
  v.assign(view->begin(), view->end());
  return {};
}

std::expected<void, DecodeError> SharedBytesCodec::merge(Value& v, ProtoReader& r, int) {
  auto view = r.read_length_delimited();
  if (!view) return std::unexpected(view.error());
  v = r.share(*view);
  return {};
}

}  // namespace tavrel::wire::proto
