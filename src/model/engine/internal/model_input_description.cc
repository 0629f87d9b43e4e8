/*
 * Turns adapter values into short text about their kind and size, and appends such text to a
 * failure's message. describe_model_input hands the first lane to describe_value, which calls
 * itself for the members of lists and maps; with_model_input attaches the finished text to an
 * error.
 */
#include "model/engine/internal/model_input_description.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "spaces/dtype.h"

namespace tavrel::model::internal {

std::string describe_value(const adapters::Value& value) {
  switch (value.kind()) {
    case adapters::ValueKind::Tensor: {
      const spaces::Tensor& tensor = *value.as_tensor();
      return fmt::format("{}[{}]", spaces::dtype_text_name(tensor.dtype()), fmt::join(tensor.shape(), ", "));
    }
    case adapters::ValueKind::Text:
      return fmt::format("text(len={})", value.as_text()->size());
    case adapters::ValueKind::Bytes:
      return fmt::format("bytes(len={})", value.as_bytes()->size());
    case adapters::ValueKind::Number:
      return "number";
    case adapters::ValueKind::List: {
      const adapters::ValueList& items = *value.as_list();
      if (items.empty()) return "list(len=0)";
      // Only the first item is described: a list of the texts "ab" and "c" gives "list(len=2,
      // first=text(len=2))", and a later item of another kind does not show.
      return fmt::format("list(len={}, first={})", items.size(), describe_value(items.front()));
    }
    case adapters::ValueKind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : *value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
        out += describe_value(member);
      }
      out += "}";
      return out;
    }
  }
  // Reached only by a kind outside the cases above.
  return "unknown";
}

std::string describe_model_input(std::span<const adapters::Value> inputs) {
  if (inputs.empty()) return "adapter-assembled model input: (no lanes)";
  // The other lanes are only counted, so one whose shape differs from the first goes unmentioned.
  return fmt::format("adapter-assembled model input (per lane): {}; lanes: {}", describe_value(inputs.front()),
                     inputs.size());
}

wire::ServiceError with_model_input(wire::ServiceError error, const std::string& description) {
  if (auto* model = std::get_if<wire::ServiceModelError>(&error.value)) {
    model->message += '\n';
    model->message += description;
  } else if (auto* internal = std::get_if<wire::ServiceError::Internal>(&error.value)) {
    internal->text += '\n';
    internal->text += description;
  }
  return error;
}

}  // namespace tavrel::model::internal
