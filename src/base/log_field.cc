// Display text of log field values.
#include "base/log_field.h"

#include "base/duration_text.h"
#include "base/float_text.h"

namespace tavrel::base::log {

std::string render_field_value(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return format_float_debug(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(std::chrono::nanoseconds v) const { return format_duration(v); }
  };
  return std::visit(Visitor{}, value);
}

bool is_text(const FieldValue& value) { return std::holds_alternative<std::string>(value); }

RenderedField render_field(const Field& field) {
  return RenderedField{field.name(), render_field_value(field.value()), is_text(field.value())};
}

}  // namespace tavrel::base::log
