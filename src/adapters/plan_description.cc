// Plan description: observation and actuator lines.
#include "adapters/plan_description.h"

#include "base/debug_quote.h"
#include "base/float_text.h"

namespace tavrel::adapters {
namespace {

std::string quoted_path(const NodePath& p) { return base::debug_quote(p.display()); }

// Uses the debug float form, which keeps a decimal point as in (-1.0, 1.0). Fill values, scales,
// thresholds and normalize ranges use the plain form, where the same number prints as -1.
std::string describe_pair(const PlanRange& r) {
  return "(" + base::format_float_debug(r.first) + ", " + base::format_float_debug(r.second) + ")";
}

std::string image_line(const ImagePlan& image) {
  const std::string head = quoted_path(image.input_path);
  // A blank frame has no source image, so the line ends here and leaves out any normalize or
  // layout settings the plan carries.
  if (image.blank_frame) {
    return head + " <- zeros(" + std::to_string(image.blank_frame->height) + "x" +
           std::to_string(image.blank_frame->width) + "x" + std::to_string(image.blank_frame->channels) + ")";
  }
  // Collected first and joined afterwards so that commas fall only between steps. The dtype is
  // added unconditionally, so the parentheses hold at least one entry.
  std::vector<std::string> steps;
  if (image.source_layout == ImageLayout::Chw) steps.emplace_back("chw->hwc");
  if (image.flip) steps.emplace_back("flip 180");
  if (image.resize) {
    steps.push_back("resize " + std::to_string(image.resize->height) + "x" + std::to_string(image.resize->width) +
                    " (" + image.resample + ")");
  }
  if (image.normalize) {
    // An exact comparison: only the range 0 to 1 gets the short form, and others such as -1 to 1
    // are printed as a range.
    if (image.normalize->first == 0.0 && image.normalize->second == 1.0) {
      steps.emplace_back("normalize /255");
    } else {
      steps.push_back("normalize [" + base::format_float_plain(image.normalize->first) + ", " +
                      base::format_float_plain(image.normalize->second) + "]");
    }
  }
  steps.push_back(image.dtype);
  if (image.layout == ImageLayout::Chw) steps.emplace_back("hwc->chw");
  if (image.lead_dims > 0) steps.push_back("+" + std::to_string(image.lead_dims) + " lead dims");
  std::string line = head + " <- image " + quoted_path(image.source_path) + " (";
  for (std::size_t i = 0; i < steps.size(); ++i) line += (i ? ", " : "") + steps[i];
  return line + ")";
}

// Builds the text from left to right: source path, field slice, rotation change, element or
// prefix, then range. The path is left unquoted and unescaped, unlike the paths at the start of a
// line.
std::string piece_text(const StatePiece& p) {
  if (p.zero_fill) return "zeros(" + std::to_string(p.dim.value_or(0)) + ")";
  std::string out = p.source_path.display();
  if (p.field_offset) {
    // Widened before the addition so that the end cannot wrap at 32 bits. The end is exclusive:
    // offset 7 with width 4 prints as [7:11].
    const std::uint64_t end = std::uint64_t{*p.field_offset} + p.src_dim.value_or(0);
    out += "[" + std::to_string(*p.field_offset) + ":" + std::to_string(end) + "]";
  }
  if (p.source_encoding && p.target_encoding && *p.source_encoding != *p.target_encoding) {
    out += " (" + std::string(rotation_encoding_name(*p.source_encoding)) + "->" +
           std::string(rotation_encoding_name(*p.target_encoding)) + ")";
  }
  // A single element takes precedence over a prefix. The prefix appears when the used width
  // differs from the source width or the source width is unknown: 5 of 7 gives [0:7][:5], while 7
  // of 7 adds nothing.
  if (p.index) {
    out += "[" + std::to_string(*p.index) + "]";
  } else if (p.dim && (!p.src_dim || *p.src_dim != *p.dim)) {
    out += "[:" + std::to_string(*p.dim) + "]";
  }
  if (p.source_range && p.model_range) {
    out += " (range " + describe_pair(*p.source_range) + "->" + describe_pair(*p.model_range) + ")";
  }
  return out;
}

std::string state_line(const StatePlan& state) {
  std::string line = quoted_path(state.input_path) + " <- concat(";
  for (std::size_t i = 0; i < state.pieces.size(); ++i) line += (i ? ", " : "") + piece_text(state.pieces[i]);
  line += ")";
  if (state.pad_to) line += ", pad to " + std::to_string(*state.pad_to);
  return line;
}

std::string observation_line(const ObservationPlan& obs) {
  if (const auto* image = std::get_if<ImagePlan>(&obs)) return image_line(*image);
  if (const auto* state = std::get_if<StatePlan>(&obs)) return state_line(*state);
  if (const auto* text = std::get_if<TextPlan>(&obs)) {
    // A source path wins over a fill text when both are set.
    if (text->source_path) return quoted_path(text->input_path) + " <- text " + quoted_path(*text->source_path);
    return quoted_path(text->input_path) + " <- text fill " + base::debug_quote(text->fill.value_or(""));
  }
  // The remaining alternative of the variant. A new plan kind needs its own branch above, or
  // std::get throws here.
  return quoted_path(std::get<CustomPlan>(obs).input_path) + " <- custom transform";
}

std::string actuator_line(const ActuatorPlan& a) {
  // A filled actuator takes nothing from the model output, so its line returns before the model
  // slice and the transforms are considered.
  if (a.fill) {
    const std::string value = base::format_float_plain(a.fill->value);
    if (a.role) {
      return base::debug_quote(*a.role) + " <- fill " + value + " (" + std::to_string(a.fill->width) +
             "d; model did not output this optional role)";
    }
    return "(opaque " + std::to_string(a.fill->width) + "d) <- fill " + value;
  }
  std::string line = base::debug_quote(a.role.value_or("")) + " <- model[" + std::to_string(a.model_offset) + ":" +
                     std::to_string(a.model_end) + "]";
  // Matching encodings need no conversion and are not mentioned.
  if (a.model_encoding && a.env_encoding && *a.model_encoding != *a.env_encoding) {
    line += " (" + std::string(rotation_encoding_name(*a.model_encoding)) + "->" +
            std::string(rotation_encoding_name(*a.env_encoding)) + ")";
  }
  if (a.model_range && a.env_range) {
    line += " (range " + describe_pair(*a.model_range) + "->" + describe_pair(*a.env_range) + ")";
  }
  if (a.env_scale) line += " (*" + base::format_float_plain(*a.env_scale) + ")";
  if (a.env_invert) line += " (invert)";
  // The minus belongs to the label, so a threshold of 0.5 prints as (-0.5).
  if (a.env_threshold) line += " (-" + base::format_float_plain(*a.env_threshold) + ")";
  if (a.binary) line += " (sign)";
  return line;
}

}  // namespace

std::string describe_plan(const AdapterPlan& plan) {
  // Each entry brings its own leading newline, so nothing trails the last line and an empty plan
  // yields just the two headings.
  std::string text = "observation:";
  for (const auto& obs : plan.observations) text += "\n  " + observation_line(obs);
  text += "\naction:";
  for (const auto& a : plan.action.actuators) text += "\n  " + actuator_line(a);
  if (plan.action.clip) text += "\n  clip to " + describe_pair(*plan.action.clip);
  return text;
}

}  // namespace tavrel::adapters
