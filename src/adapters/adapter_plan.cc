// AdapterPlan: advisories, referenced keys, custom and stacked inputs, and
// the message forms of names.
#include "adapters/adapter_plan.h"

#include "adapters/plan_description.h"
#include "base/debug_quote.h"

namespace tavrel::adapters {
namespace {

// The observation key a source path reads.
std::string obs_key_of(const NodePath& path) {
  // The empty check has to come first, because front() on an empty vector is undefined behaviour.
  if (path.segments.empty()) return "<obs>";
  // Just the first segment counts: a path with segments "robot" then "pos" gives "robot", so
  // sources nested under one top-level key share a single result.
  if (const auto* key = std::get_if<std::string>(&path.segments.front())) return *key;
  return "<obs>";
}

}  // namespace

std::vector<Advisory> collect_advisories(const AdapterPlan& plan) {
  // Starts from a copy, so the derived advisories appended below never reach the plan, and a
  // second call on the same plan yields the same list instead of a longer one.
  std::vector<Advisory> out = plan.notes;
  out.insert(out.end(), plan.join_notes.begin(), plan.join_notes.end());
  for (const auto& obs : plan.observations) {
    if (const auto* state = std::get_if<StatePlan>(&obs)) {
      // Counts pieces, not their widths, so that a state gets at most one advisory. With zero_fill
      // set to true, false, true the count is 2 and the message says "2 component(s)"; a count of
      // 0 adds nothing.
      std::size_t zeros = 0;
      for (const auto& p : state->pieces) zeros += p.zero_fill ? 1 : 0;
      if (zeros > 0) {
        out.push_back(Advisory{Severity::Caution, "state " + base::debug_quote(state->input_path.display()) + ": " +
                                                      std::to_string(zeros) +
                                                      " component(s) zero-filled for an absent env role"});
      }
    } else if (const auto* image = std::get_if<ImagePlan>(&obs)) {
      const std::string name = base::debug_quote(image->input_path.display());
      // The blank frame is tested first, so an image with both blank_frame and resize gets this
      // caution and no crop or pad note. For other images the fit matters here just when resize is
      // set, and a Stretch fit stays silent.
      if (image->blank_frame) {
        out.push_back(Advisory{Severity::Caution,
                               "image " + name + ": the env provides no source camera; using a blank (zero) frame"});
      } else if (image->resize && image->fit == FitMode::Crop) {
        out.push_back(Advisory{Severity::Info, "image " + name + ": aspect crop drops edge pixels"});
      } else if (image->resize && image->fit == FitMode::Pad) {
        out.push_back(Advisory{Severity::Info, "image " + name + ": aspect pad adds letterbox borders"});
      }
    }
  }
  return out;
}

std::set<std::string> collect_referenced_obs_keys(const AdapterPlan& plan) {
  // The set merges keys shared by several inputs and returns them sorted, not in observation
  // order. Custom plans match no branch below and add no key.
  std::set<std::string> keys;
  for (const auto& obs : plan.observations) {
    if (const auto* image = std::get_if<ImagePlan>(&obs)) {
      // A blank frame has an empty source path, which obs_key_of would turn into "<obs>" and so
      // report a read of the whole observation that does not happen.
      if (!image->blank_frame) keys.insert(obs_key_of(image->source_path));
    } else if (const auto* state = std::get_if<StatePlan>(&obs)) {
      for (const auto& p : state->pieces) {
        // Checked per piece, so a state that mixes real and zero-filled pieces still reports the
        // keys of its real ones.
        if (!p.zero_fill) keys.insert(obs_key_of(p.source_path));
      }
    } else if (const auto* text = std::get_if<TextPlan>(&obs)) {
      if (text->source_path) keys.insert(obs_key_of(*text->source_path));
    }
  }
  return keys;
}

std::vector<std::pair<std::vector<NodePathSegment>, std::string>> collect_custom_inputs(const AdapterPlan& plan) {
  std::vector<std::pair<std::vector<NodePathSegment>, std::string>> out;
  for (const auto& obs : plan.observations) {
    if (const auto* custom = std::get_if<CustomPlan>(&obs)) {
      out.emplace_back(custom->input_path.segments, custom->transform);
    }
  }
  return out;
}

std::map<std::string, std::uint32_t> collect_stacked_inputs(const AdapterPlan& plan) {
  std::map<std::string, std::uint32_t> out;
  // emplace keeps the existing entry, so if an input_name occurs twice the first stack wins.
  for (const auto& s : plan.stacked_inputs) out.emplace(s.input_name, s.stack);
  return out;
}

std::string describe_with_dropped(const AdapterPlan& plan) {
  std::string text = describe_plan(plan);
  // Tests plan.notes alone: join notes and the advisories derived in collect_advisories neither
  // trigger the dropped section nor appear in it.
  if (plan.notes.empty()) return text;
  text += "\ndropped:";
  // The newline leads each entry, so the added section ends without a trailing one.
  for (const auto& note : plan.notes) text += "\n  " + note.message;
  return text;
}

Advisory env_feature_dropped_note(const NodePath& path, const std::optional<std::string>& role, std::string_view kind) {
  return Advisory{Severity::Info, "env feature " + base::debug_quote(path.display()) + " (role " +
                                      base::debug_quote(role.value_or("<none>")) + "): unrecognized kind " +
                                      base::debug_quote(kind) + "; ignored (no model input requires it)"};
}

Advisory state_range_noop_note(const NodePath& input_path) {
  return Advisory{Severity::Info, "model input " + base::debug_quote(input_path.display()) +
                                      ": a state range is set but the env feature is unbounded, so the range is a "
                                      "no-op (it remaps an env range, it does not clamp)"};
}

Advisory action_range_noop_note(const std::optional<std::string>& role) {
  return Advisory{Severity::Info, "model action (role " + base::debug_quote(role.value_or("?")) +
                                      "): a range is set but the env actuator is unbounded, so the range is a no-op "
                                      "(it remaps into an env range, it does not clamp)"};
}

Advisory camera_rebinding_note(const NodePath& input_path, const CameraRebinding& rebinding) {
  // The two runs of 18 blanks belong to the text.
  const std::string gap(18, ' ');
  return Advisory{Severity::Caution, "model input " + base::debug_quote(input_path.display()) +
                                         ": no env camera has role " + base::debug_quote(rebinding.requested_role) +
                                         "; bound to the env's" + gap + "only camera (" +
                                         base::debug_quote(rebinding.camera_role) +
                                         ") instead -- declare the matching role on one" + gap +
                                         "side to silence this"};
}

std::string format_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quote(names[i]);
  }
  return out + "]";
}

std::string format_encoding_name(const std::optional<RotationEncoding>& e) {
  // Returned without quotes, which sets an absent encoding apart from a quoted name.
  if (!e) return "None";
  return base::debug_quote(rotation_encoding_name(*e));
}

std::string encoding_names(const std::optional<EncodingPreference>& p) {
  if (!p) return "None";
  // One entry is printed bare, without brackets. An empty entry list falls through to
  // format_name_list and gives "[]", which stays distinct from the "None" of an absent preference.
  if (p->entries.size() == 1) return base::debug_quote(p->entries.front().text());
  std::vector<std::string> texts;
  // Texts are collected unquoted because format_name_list quotes each one; quoting here too would
  // do it twice.
  for (const auto& e : p->entries) texts.emplace_back(e.text());
  return format_name_list(texts);
}

}  // namespace tavrel::adapters
