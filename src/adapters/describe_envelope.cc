// Describe envelope: checks in order, the pieces record, canonical writing.
#include "adapters/describe_envelope.h"

#include <array>

#include "adapters/spec_numbers.h"
#include "base/debug_quote.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tavrel::adapters {
namespace {

// Member order of the pieces record; a positional array follows it.
constexpr std::array<std::string_view, 8> kPieceNames = {"target",  "env_spec", "env_tags", "model_spec",
                                                         "corners", "params",   "variants", "runtime"};
// Each constant is the position of its name in kPieceNames, so the two must change together:
// kPieceCorners is 4 because "corners" is the fifth name.
constexpr std::size_t kPieceTarget = 0, kPieceEnvSpec = 1, kPieceEnvTags = 2, kPieceModelSpec = 3,
                      kPieceCorners = 4, kPieceParams = 5, kPieceVariants = 6, kPieceRuntime = 7;

using Pieces = std::array<std::optional<base::JsonValue>, 8>;

// A null piece is stored as an absent one. An explicit null for a piece the kind refuses therefore
// passes the later check, and a null optional piece is left out of the envelope.
void store_piece(Pieces& pieces, std::size_t i, base::JsonValue v) {
  if (!v.is_null()) pieces[i] = std::move(v);
}

// Members may come in any order and may be missing; an unknown or repeated name fails at its key.
std::expected<Pieces, base::JsonError> read_pieces_object(base::JsonReader& r) {
  Pieces pieces;
  // Needed beside pieces because store_piece leaves the slot empty for null: in {"target": null,
  // "target": 1} only this flag catches the repeat.
  std::array<bool, 8> seen{};
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < kPieceNames.size() && kPieceNames[i] != **key) ++i;
    if (i == kPieceNames.size()) return std::unexpected(r.key_error(base::json_unknown_field(**key, kPieceNames)));
    if (seen[i]) return std::unexpected(r.key_error(base::json_duplicate_field(**key)));
    seen[i] = true;
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    store_piece(pieces, i, std::move(*v));
  }
  return pieces;
}

// The element's position selects the piece. A short array leaves the remaining slots empty, and
// null skips a slot, so [null, 1] sets only env_spec.
std::expected<Pieces, base::JsonError> read_pieces_array(base::JsonReader& r) {
  Pieces pieces;
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  for (std::size_t i = 0;; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Tested only once another element is known to exist: eight elements pass, and a ninth arrives
    // with i at 8 and is refused before it could index past the array.
    if (i == kPieceNames.size()) return std::unexpected(r.error("trailing characters"));
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    store_piece(pieces, i, std::move(*v));
  }
  return pieces;
}

std::expected<Pieces, base::JsonError> read_pieces(std::string_view text) {
  base::JsonReader r(text);
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  std::expected<Pieces, base::JsonError> pieces;
  if (*token == base::JsonToken::Object) {
    pieces = read_pieces_object(r);
  } else if (*token == base::JsonToken::Array) {
    pieces = read_pieces_array(r);
  } else {
    return std::unexpected(r.invalid_type("struct Pieces"));
  }
  if (!pieces) return pieces;
  // Runs only after the record was read whole, so an error inside it is returned in preference to
  // one from finish.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return pieces;
}

// True when n ASCII digits stand at from; a range running past the end is false, not an
// out-of-bounds read.
bool envelope_digits(std::string_view t, std::size_t from, std::size_t n) {
  if (from + n > t.size()) return false;
  for (std::size_t i = from; i < from + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// An absent piece is written as null or left out altogether, as null_when_absent says; a present
// one is written either way.
void write_piece(base::JsonWriter& w, std::string_view key, const std::optional<base::JsonValue>& piece,
                 bool null_when_absent) {
  if (!piece && !null_when_absent) return;
  w.key(key);
  if (piece) {
    w.value(*piece);
  } else {
    w.null();
  }
}

}  // namespace

bool is_envelope_timestamp(std::string_view t) {
  // The fixed part, from year to seconds, takes 19 characters and the shortest zone, "Z", one
  // more, hence 20. This minimum also makes the fixed indexes below and t[19] valid to read; the
  // upper bound limits the length of the fraction.
  if (t.size() < 20 || t.size() > 64) return false;
  if (!envelope_digits(t, 0, 4) || t[4] != '-' || !envelope_digits(t, 5, 2) || t[7] != '-' ||
      !envelope_digits(t, 8, 2) || t[10] != 'T' || !envelope_digits(t, 11, 2) || t[13] != ':' ||
      !envelope_digits(t, 14, 2) || t[16] != ':' || !envelope_digits(t, 17, 2)) {
    return false;
  }
  std::size_t i = 19;
  if (t[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A dot needs at least one digit after it, so seconds written "45.Z" fail.
    if (i == first) return false;
  }
  // The zone is everything that remains, so trailing characters make it fail; it is empty when the
  // digits ran to the end.
  const std::string_view zone = t.substr(i);
  if (zone == "Z") return true;
  // The size test comes first to keep the indexing in range. In "+02:00" the digits sit at 1 and 4
  // and the colon at 3.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && envelope_digits(zone, 1, 2) &&
         zone[3] == ':' && envelope_digits(zone, 4, 2);
}

// The checks run in a fixed order, and the first to fail decides the error case: size, kind,
// timestamp, reading, then refused pieces. Nothing is written until all have passed.
std::expected<std::string, EnvelopeError> build_describe_envelope(std::string_view kind,
                                                                  std::string_view pieces_json,
                                                                  std::optional<std::string_view> generated_at) {
  // Done before parsing, so an oversized text costs no parse; exactly MAX_SPEC_BYTES is still
  // accepted.
  if (pieces_json.size() > MAX_SPEC_BYTES) {
    return std::unexpected(EnvelopeError{EnvelopeErrorCase::Size,
                                         "pieces blob is " + std::to_string(pieces_json.size()) + " bytes, over the " +
                                             std::to_string(MAX_SPEC_BYTES) + "-byte limit"});
  }
  EnvelopeKind k;
  if (kind == "env") {
    k = EnvelopeKind::Env;
  } else if (kind == "model") {
    k = EnvelopeKind::Model;
  } else {
    return std::unexpected(EnvelopeError{EnvelopeErrorCase::Kind,
                                         "unknown kind " + base::debug_quote(kind) + "; expected \"env\" or \"model\""});
  }
  if (generated_at && !is_envelope_timestamp(*generated_at)) {
    return std::unexpected(EnvelopeError{EnvelopeErrorCase::Timestamp,
                                         "generated_at must be an RFC-3339 timestamp, got " +
                                             base::debug_quote(*generated_at)});
  }
  auto pieces = read_pieces(pieces_json);
  if (!pieces) {
    return std::unexpected(EnvelopeError{EnvelopeErrorCase::Reading, "could not parse pieces: " + pieces.error().display()});
  }
  // An Env refuses model_spec and corners, a Model env_spec and env_tags. When both are present
  // the first in the array is named, so a Model given both reports env_spec.
  const std::size_t refused[2] = {k == EnvelopeKind::Env ? kPieceModelSpec : kPieceEnvSpec,
                                  k == EnvelopeKind::Env ? kPieceCorners : kPieceEnvTags};
  for (std::size_t i : refused) {
    if ((*pieces)[i]) {
      return std::unexpected(EnvelopeError{EnvelopeErrorCase::Piece,
                                           std::string(kPieceNames[i]) + " is not allowed on a " +
                                               (k == EnvelopeKind::Env ? "Env" : "Model") + " envelope"});
    }
  }
  const Pieces& p = *pieces;
  // Members are written in this fixed order whatever the order of the input, so equal pieces give
  // equal text.
  base::JsonWriter w;
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(DESCRIBE_SCHEMA_VERSION);
  w.key("kind");
  w.string(kind);
  // No clock is read here: without a timestamp the member is left out, and the output depends on
  // the arguments alone.
  if (generated_at) {
    w.key("generated_at");
    w.string(*generated_at);
  }
  write_piece(w, "target", p[kPieceTarget], false);
  // The specs and env_tags appear as null when absent, so a reader finds these keys on every
  // envelope of that kind; corners and the shared pieces appear only when given.
  if (k == EnvelopeKind::Env) {
    write_piece(w, "env_spec", p[kPieceEnvSpec], true);
    write_piece(w, "env_tags", p[kPieceEnvTags], true);
  } else {
    write_piece(w, "model_spec", p[kPieceModelSpec], true);
    write_piece(w, "corners", p[kPieceCorners], false);
  }
  write_piece(w, "params", p[kPieceParams], false);
  write_piece(w, "variants", p[kPieceVariants], false);
  write_piece(w, "runtime", p[kPieceRuntime], false);
  w.end_object();
  // The writer cannot fail on values read from JSON text; the Writing case
  // stays for a writer that one day could.
  return w.take();
}

}  // namespace tavrel::adapters
