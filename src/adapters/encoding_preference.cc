// Encoding preferences: one-or-many name lists.
#include "adapters/encoding_preference.h"

#include <algorithm>

namespace tavrel::adapters {

// For a name held as written, the view points into this entry's own string, so it must not outlive
// the entry or a change to it.
std::string_view EncodingName::text() const {
  if (const auto* e = known()) return rotation_encoding_name(*e);
  return std::get<std::string>(name);
}

std::string_view fit_mode_name(FitMode m) {
  switch (m) {
    case FitMode::Stretch:
      return "stretch";
    case FitMode::Crop:
      return "crop";
    case FitMode::Pad:
      return "pad";
  }
  // Reached only if `m` holds a value outside the three enumerators.
  return "stretch";
}

std::string_view FitEntry::text() const {
  if (const auto* m = known()) return fit_mode_name(*m);
  return std::get<std::string>(mode);
}

// Both JSON forms end up as one vector, so callers never need to know whether a bare string or an
// array was written.
std::expected<std::vector<std::string>, base::JsonError> decode_name_list(base::JsonSource& src,
                                                                          std::string_view expecting) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == base::JsonToken::String) {
    auto s = src.read_string();
    if (!s) return std::unexpected(s.error());
    return std::vector<std::string>{std::move(*s)};
  }
  if (*token != base::JsonToken::Array) return std::unexpected(src.invalid_type(expecting));
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  std::vector<std::string> names;
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto s = base::read_string_expecting(src, "a string");
    if (!s) return std::unexpected(s.error());
    // Names are compared by exact text, so `["crop", "pad", "crop"]` gives crop, pad. The linear
    // search keeps the order of preference, which a sorted set would lose.
    if (std::find(names.begin(), names.end(), *s) == names.end()) names.push_back(std::move(*s));
  }
  // Only an array without elements gets here empty, since dropping repeats always leaves the first
  // occurrence.
  if (names.empty()) return std::unexpected(src.error(std::string(kEmptyPreferenceMessage)));
  return names;
}

EncodingPreference encoding_preference_from_names(std::vector<std::string> names) {
  EncodingPreference p;
  for (auto& n : names) {
    // Built in place: g++ 12 misreports a moved temporary variant as
    // uninitialized.
    EncodingName& entry = p.entries.emplace_back();
    // The lookup has to come before the move below, which gives the text away when the name isn't
    // known.
    if (auto e = rotation_encoding_from_str(n)) {
      entry.name = *e;
    } else {
      entry.name = std::move(n);
    }
  }
  return p;
}

std::expected<EncodingPreference, base::JsonError> decode_encoding_preference(base::JsonSource& src) {
  auto names = decode_name_list(src, kEncodingPreferenceExpecting);
  if (!names) return std::unexpected(names.error());
  return encoding_preference_from_names(std::move(*names));
}

std::expected<FitPreference, base::JsonError> decode_fit_preference(base::JsonSource& src) {
  // The expecting text is the one for encodings, so a "fit" value of the wrong type is also
  // reported as needing an encoding name.
  auto names = decode_name_list(src, kEncodingPreferenceExpecting);
  if (!names) return std::unexpected(names.error());
  FitPreference p;
  for (auto& n : *names) {
    FitEntry& entry = p.entries.emplace_back();
    if (n == "stretch") {
      entry.mode = FitMode::Stretch;
    } else if (n == "crop") {
      entry.mode = FitMode::Crop;
    } else if (n == "pad") {
      entry.mode = FitMode::Pad;
    } else {
      // An unknown mode is no failure here; it keeps its place in the list and is written back
      // unchanged.
      entry.mode = std::move(n);
    }
  }
  return p;
}

namespace {

template <typename Entries>
void write_one_or_many(base::JsonWriter& w, const Entries& entries) {
  // A one-element array is therefore not preserved: `["crop"]` is read and then written as
  // `"crop"`, which decodes to the same preference.
  if (entries.size() == 1) {
    w.string(entries.front().text());
    return;
  }
  w.begin_array();
  for (const auto& e : entries) w.string(e.text());
  w.end_array();
}

}  // namespace

void write_encoding_preference(base::JsonWriter& w, const EncodingPreference& p) {
  write_one_or_many(w, p.entries);
}

void write_fit_preference(base::JsonWriter& w, const FitPreference& p) { write_one_or_many(w, p.entries); }

}  // namespace tavrel::adapters
