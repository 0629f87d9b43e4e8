/*
 * Turns optional JSON text into an object value, giving parse errors and results of another kind
 * as ValueError texts.
 */
#include "python/sandbox/sandbox_kwargs.h"

#include "base/json_reader.h"

namespace tavrel::python {

std::expected<base::JsonValue, std::string> sandbox_kwargs_from_json(std::optional<std::string_view> text) {
  if (!text) return base::JsonValue::object({});
  auto value = base::read_json(*text);
  if (!value) return std::unexpected("ValueError: kwargs must be valid JSON: " + value.error().display());
  // Text such as [1] or null parses well and is refused here.
  if (value->if_object() == nullptr) return std::unexpected(std::string("ValueError: kwargs JSON must decode to an object"));
  return std::move(*value);
}

}  // namespace tavrel::python
