/*
 * Turns one request target into a complete HttpResponse, reading from or acting on the
 * ViewerShared passed in. The target is first split into path and query, then the path is compared
 * with the fixed routes in turn, and whatever matches none of them falls through to the 404. Only
 * "/select" looks at the query, so "/frame?7" is answered like "/frame". Nothing is kept here
 * between calls. The JSON builders work on plain values and need no ViewerShared.
 */
#include "viewer/http_route.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/int_parse.h"
#include "base/json_writer.h"
#include "viewer/http_page.h"

namespace tavrel::viewer {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOk = "{\"ok\":true}";

// The value of the first "i=" part of `query`, read as an index.
std::optional<std::uint64_t> select_index(std::string_view query) {
  // `<=` lets an empty last part be looked at too; the loop still ends, because the last part has
  // `end` at the query's size and `start` then steps past it.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == "i") {
      auto value = base::parse_int<std::uint64_t>(part.substr(eq + 1));
      // The first "i" decides alone: "i=x&i=2" gives nothing, not 2.
      if (!value) return std::nullopt;
      return *value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

void select_from_query(std::optional<std::string_view> query, ViewerShared& shared) {
  if (!query) return;
  const std::optional<std::uint64_t> index = select_index(*query);
  if (!index) return;
  // Compared at 64 bits before the cast, so a huge index cannot be narrowed into a valid one. With
  // two sources, "i=1" selects and "i=2" does nothing.
  if (*index < shared.sources().size()) shared.select(static_cast<std::size_t>(*index));
}

}  // namespace

// The calls follow the byte order of the keys, so a new field belongs at its sorted place, not at
// the end.
std::string hud_json(const HudRecord& hud) {
  base::JsonWriter out;
  out.begin_object();
  out.key("chunk_len");
  out.integer(hud.chunk_len);
  out.key("chunk_pos");
  out.integer(hud.chunk_pos);
  out.key("elapsed_s");
  out.number(hud.elapsed_s);
  out.key("env_ms");
  out.number(hud.env_ms);
  out.key("episode");
  out.integer(hud.episode);
  out.key("episodes");
  out.integer(hud.episodes);
  out.key("fps");
  out.number(hud.fps);
  out.key("height");
  out.unsigned_integer(hud.height);
  out.key("model_ms");
  out.number(hud.model_ms);
  out.key("outcome");
  out.string(hud.outcome);
  out.key("reward");
  out.number(hud.reward);
  out.key("seed");
  out.integer(hud.seed);
  out.key("sps");
  out.number(hud.sps);
  out.key("step");
  out.integer(hud.step);
  out.key("width");
  out.unsigned_integer(hud.width);
  out.end_object();
  return out.text();
}

std::string sources_json(const std::vector<std::string>& sources, std::size_t selected) {
  base::JsonWriter out;
  out.begin_object();
  out.key("selected");
  out.unsigned_integer(selected);
  out.key("sources");
  out.begin_array();
  // A label's position in this array is the index that "/select?i=" takes.
  for (const std::string& label : sources) out.string(label);
  out.end_array();
  out.end_object();
  return out.text();
}

HttpResponse http_route(std::string_view target, ViewerShared& shared) {
  const std::size_t mark = target.find('?');
  // Without a "?" `mark` is npos, and the whole target is the path.
  const std::string_view path = target.substr(0, mark);
  std::optional<std::string_view> query;
  if (mark != std::string_view::npos) {
    const std::string_view rest = target.substr(mark + 1);
    // A second "?" ends the query: "/select?i=1?x" leaves "i=1".
    query = rest.substr(0, rest.find('?'));
  }
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(viewer_page_html())};
  if (path == "/frame") {
    const std::vector<std::uint8_t> bytes = shared.frame_bytes();
    return {200, shared.content_type(), std::string(bytes.begin(), bytes.end())};
  }
  if (path == "/skip") {
    shared.request_skip();
    return {200, std::string(kJson), std::string(kOk)};
  }
  if (path == "/select") {
    select_from_query(query, shared);
    return {200, std::string(kJson), std::string(kOk)};
  }
  if (path == "/hud.json") return {200, std::string(kJson), hud_json(shared.hud())};
  if (path == "/sources.json") {
    const std::vector<std::string> sources = shared.sources();
    return {200, std::string(kJson), sources_json(sources, shared.selected())};
  }
  return {404, "text/plain; charset=utf-8", "not found"};
}

}  // namespace tavrel::viewer
