// Reading config.toml with toml++ and writing it in this file's own key
// order. Debian's toml++ library is built with exceptions: its parse error is
// caught here and becomes a value.
#include <toml++/toml.h>

#include <fmt/format.h>

#include <sstream>

#include "base/json_error.h"
#include "base/json_writer.h"
#include "cli/config.h"
#include "cli/toml_depth.h"

namespace tavrel::cli {

namespace {

// TOML bare keys: ASCII letters, digits, "_" and "-"; anything else is
// written as a quoted key.
bool is_bare_toml_key(std::string_view key) {
  // An empty key has no bare form in TOML, so a profile named with the empty string gets the
  // header [profiles.""].
  if (key.empty()) return false;
  for (const char c : key) {
    // The ranges are spelled out so that the result does not depend on the locale; a byte of a
    // multi-byte UTF-8 character matches none of them and sends the key to the quoted form.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string: the JSON escapes are valid TOML escapes, except that
// TOML wants DEL escaped too.
void append_toml_string(std::string& out, std::string_view text) {
  // The text is escaped into its own buffer first, so that the DEL pass runs over this string
  // alone and not over what `out` already holds.
  std::string quoted;
  base::append_json_string(quoted, text);
  for (const char c : quoted) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out.push_back(c);
    }
  }
}

// Quoting also keeps a dot inside a name from splitting it: a profile called a.b becomes
// [profiles."a.b"], one table, and not a table b nested in a.
void append_toml_key(std::string& out, std::string_view key) {
  if (is_bare_toml_key(key)) {
    out += key;
  } else {
    append_toml_string(out, key);
  }
}

void append_toml_pair(std::string& out, std::string_view key, std::string_view value) {
  append_toml_key(out, key);
  out += " = ";
  append_toml_string(out, value);
  out.push_back('\n');
}

// Words the "found" half of a type error. Scalars hand their value to the matching json_found
// helper, while arrays and tables give only their kind. The as_ results are dereferenced without a
// test because the case label has already fixed the node's type.
std::string describe_toml_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return base::json_found_string(node.as_string()->get());
    case toml::node_type::integer:
      return base::json_found_integer(std::to_string(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return base::json_found_float(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return base::json_found_bool(node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default: {
      // Dates and times: shown by their TOML text.
      std::ostringstream text;
      // A node has one type, so at most one of these three casts is non-null and the stream
      // receives a single text.
      if (const auto* d = node.as_date()) text << d->get();
      if (const auto* t = node.as_time()) text << t->get();
      if (const auto* dt = node.as_date_time()) text << dt->get();
      return base::json_found_string(text.str());
    }
  }
}

std::string toml_invalid_type(const toml::node& node, std::string_view expected) {
  const auto& begin = node.source().begin;
  return fmt::format("{} at line {} column {}", base::json_invalid_type(describe_toml_node(node), expected),
                     begin.line, begin.column);
}

// Three outcomes: an absent key is a success holding nullopt, a string is copied out, and a value
// of another type is an error. With `default_profile = 3` the caller therefore gets an error and
// not "no default". Callers must test the expected first and the optional inside it second.
std::expected<std::optional<std::string>, std::string> read_toml_text(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto* s = node->as_string()) return s->get();
  return std::unexpected(toml_invalid_type(*node, "a string"));
}

// Only a wrong type fails here. A missing field keeps the value of a default-constructed Identity,
// and keys outside the list below are ignored.
std::expected<Identity, std::string> read_toml_identity(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(toml_invalid_type(node, "struct Identity"));
  Identity identity;
  std::pair<std::string_view, std::string*> fields[] = {
      {"user_id", &identity.user_id},
      {"email", &identity.email},
      {"first_name", &identity.first_name},
      {"last_name", &identity.last_name},
      {"organization_id", &identity.organization_id},
      {"organization_name", &identity.organization_name},
  };
  for (auto& [key, target] : fields) {
    auto text = read_toml_text(*table, key);
    if (!text) return std::unexpected(text.error());
    // The single star reaches the optional and tells whether the key was present; the double star
    // reaches the string itself.
    if (*text) *target = std::move(**text);
  }
  return identity;
}

// The two addresses stay optional, so an absent key and an empty string remain different:
// `registry_host = ""` is read as a present, empty value, and render_config_toml writes it back.
std::expected<Profile, std::string> read_toml_profile(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(toml_invalid_type(node, "struct Profile"));
  Profile profile;
  auto platform = read_toml_text(*table, "platform_url");
  if (!platform) return std::unexpected(platform.error());
  profile.platform_url = std::move(*platform);
  auto registry = read_toml_text(*table, "registry_host");
  if (!registry) return std::unexpected(registry.error());
  profile.registry_host = std::move(*registry);
  if (const toml::node* identity = table->get("identity")) {
    auto read = read_toml_identity(*identity);
    if (!read) return std::unexpected(read.error());
    profile.identity = std::move(*read);
  }
  return profile;
}

}  // namespace

// The order is needed by TOML, where a key belongs to the last header above it: default_profile
// has to precede the first [profiles...] header, and a profile's own keys have to precede its
// identity header. An empty Config renders as an empty string.
std::string render_config_toml(const Config& config) {
  std::string out;
  if (config.default_profile) append_toml_pair(out, "default_profile", *config.default_profile);
  for (const auto& [name, profile] : config.profiles) {
    if (!out.empty()) out.push_back('\n');
    // Kept without brackets so that the identity header can extend the already quoted path, as in
    // [profiles."a b"] and [profiles."a b".identity].
    std::string header = "profiles.";
    append_toml_key(header, name);
    // The header is written even for a profile with no fields set, so that the name survives being
    // read back.
    out += "[" + header + "]\n";
    if (profile.platform_url) append_toml_pair(out, "platform_url", *profile.platform_url);
    if (profile.registry_host) append_toml_pair(out, "registry_host", *profile.registry_host);
    if (profile.identity) {
      const Identity& id = *profile.identity;
      out += "\n[" + header + ".identity]\n";
      append_toml_pair(out, "user_id", id.user_id);
      append_toml_pair(out, "email", id.email);
      append_toml_pair(out, "first_name", id.first_name);
      append_toml_pair(out, "last_name", id.last_name);
      append_toml_pair(out, "organization_id", id.organization_id);
      append_toml_pair(out, "organization_name", id.organization_name);
    }
  }
  return out;
}

std::expected<Config, std::string> parse_config_toml(std::string_view text) {
  // The depth check works on the raw text and must come before toml::parse, so that refused input
  // never reaches the parser.
  if (auto refused = toml_depth_refusal(text)) return std::unexpected(std::move(*refused));
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                                       error.source().begin.column));
  }
  Config config;
  auto default_profile = read_toml_text(root, "default_profile");
  if (!default_profile) return std::unexpected(default_profile.error());
  config.default_profile = std::move(*default_profile);
  if (const toml::node* profiles = root.get("profiles")) {
    const toml::table* table = profiles->as_table();
    if (table == nullptr) return std::unexpected(toml_invalid_type(*profiles, "a map"));
    for (const auto& [key, node] : *table) {
      auto profile = read_toml_profile(node);
      if (!profile) return std::unexpected(profile.error());
      // A TOML table holds each key once, so emplace meets no duplicate here. One bad profile has
      // already ended the parse above: a partly read Config is not returned.
      config.profiles.emplace(std::string(key.str()), std::move(*profile));
    }
  }
  return config;
}

}  // namespace tavrel::cli
