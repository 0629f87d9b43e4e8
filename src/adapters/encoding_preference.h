// Encoding preferences: the "encoding" member of the observation side, and
// the aspect "fit" list of an image input, which shares its grammar.
//
// Both are one name or a non-empty list of names, most preferred first. A
// repeated name is dropped (its first occurrence keeps its place); a name
// this build does not know is kept as written, since only resolution decides
// whether a side names anything it can use. Both are written back as a bare
// string when they hold one entry and as an array otherwise.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "adapters/rotation_encoding.h"
#include "base/json_source.h"
#include "base/json_writer.h"

namespace tavrel::adapters {

// A known encoding, or a name held exactly as written.
struct EncodingName {
  std::variant<RotationEncoding, std::string> name;

  // The canonical name, or the text as written.
  std::string_view text() const;
  const RotationEncoding* known() const { return std::get_if<RotationEncoding>(&name); }

  friend bool operator==(const EncodingName&, const EncodingName&) = default;
};

// Never empty; no two entries with the same text.
struct EncodingPreference {
  std::vector<EncodingName> entries;

  friend bool operator==(const EncodingPreference&, const EncodingPreference&) = default;
};

enum class FitMode : std::uint8_t { Stretch, Crop, Pad };

// "stretch", "crop", "pad".
std::string_view fit_mode_name(FitMode m);

struct FitEntry {
  std::variant<FitMode, std::string> mode;

  std::string_view text() const;
  const FitMode* known() const { return std::get_if<FitMode>(&mode); }

  friend bool operator==(const FitEntry&, const FitEntry&) = default;
};

// Never empty; no two entries with the same text.
struct FitPreference {
  std::vector<FitEntry> entries;

  friend bool operator==(const FitPreference&, const FitPreference&) = default;
};

// Expecting text of a preference of the wrong type.
inline constexpr std::string_view kEncodingPreferenceExpecting =
    "an encoding name or a non-empty list of encoding names";
// Failure of an empty list.
inline constexpr std::string_view kEmptyPreferenceMessage =
    "an encoding preference list must name at least one encoding";

// The names of a one-or-many list, first occurrences in order. A value that
// is neither a string nor an array fails with the invalid-type message
// naming `expecting`; a non-string element with one naming "a string".
std::expected<std::vector<std::string>, base::JsonError> decode_name_list(base::JsonSource& src,
                                                                          std::string_view expecting);

// Observation side: a name or a non-empty list of names.
std::expected<EncodingPreference, base::JsonError> decode_encoding_preference(base::JsonSource& src);

// The image "fit" member: the same grammar and texts with the fit modes.
std::expected<FitPreference, base::JsonError> decode_fit_preference(base::JsonSource& src);

// Preference of `names` (already unique, non-empty).
EncodingPreference encoding_preference_from_names(std::vector<std::string> names);

void write_encoding_preference(base::JsonWriter& w, const EncodingPreference& p);
void write_fit_preference(base::JsonWriter& w, const FitPreference& p);

}  // namespace tavrel::adapters
