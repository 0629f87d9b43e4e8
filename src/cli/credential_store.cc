/*
 * Keeps a token pair per profile, in the secret store when that works and otherwise in one JSON
 * file shared by the profiles. Loading asks the cache in ConfigStore first, then the secret, then
 * the file, so a stored secret hides a file entry of the same name. Storing and deleting therefore
 * deal with both places, so that an old copy does not come back into view. The cache is filled
 * only after a successful read or write and is cleared before a deletion.
 */
#include "cli/credential_store.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json_indented_writer.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode_trim.h"
#include "cli/record_decoder.h"
#include "cli/write_file_atomic.h"

namespace tavrel::cli {

using base::JsonError;
using base::JsonSource;

namespace {

std::expected<Credentials, JsonError> parse_credentials_secret(std::string_view text) {
  base::JsonReader reader(text);
  Credentials out;
  if (auto r = read_record(reader, out); !r) return std::unexpected(r.error());
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return out;
}

// One malformed entry fails the whole map. That matters because the file is later rewritten from
// this map: a partly read one would drop the other profiles' tokens.
std::expected<CredentialMap, JsonError> parse_credential_map(std::string_view text) {
  base::JsonReader reader(text);
  auto token = reader.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != base::JsonToken::Object) return std::unexpected(reader.invalid_type("a map"));
  if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
  CredentialMap map;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    // A key result that holds no name marks the end of the object.
    if (!*key) break;
    Credentials credentials;
    if (auto r = read_record(reader, credentials); !r) return std::unexpected(r.error());
    // A name given twice: the later member wins.
    map.insert_or_assign(std::move(**key), std::move(credentials));
  }
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return map;
}

bool is_blank_token(std::string_view token) { return base::trim_unicode_whitespace(token).empty(); }

}  // namespace

// The form kept in the secret store. parse_credentials_secret reads it back through read_record,
// so the member names must agree with the ones there.
std::string credentials_secret_json(const Credentials& credentials) {
  base::JsonWriter writer;
  writer.begin_object();
  writer.key("access_token");
  writer.string(credentials.access_token);
  writer.key("refresh_token");
  writer.string(credentials.refresh_token);
  writer.end_object();
  return writer.take();
}

// Decodes both the single secret and each member of the credentials file, so a renamed field has
// to change here, in credentials_secret_json and in write_credential_file together. The lambdas
// write straight into `out`, which may be half filled after an error; the callers here discard it
// then.
std::expected<void, JsonError> read_record(JsonSource& src, Credentials& out) {
  const RecordField fields[] = {
      {"access_token", true, [&](JsonSource& s) { return read_text_value(s, out.access_token); }},
      {"refresh_token", true, [&](JsonSource& s) { return read_text_value(s, out.refresh_token); }},
  };
  return decode_record(src, {"struct Credentials", "struct Credentials with 2 elements"}, fields);
}

// Finds the backend and opens the entry, with one error type for both steps. Loading and storing
// take any error as the cue to use the file; delete_credentials looks at out_of_reach before it
// goes on.
std::expected<SecretBackend*, SecretOpenError> credential_entry(ConfigStore& store, std::string_view service,
                                                                std::string_view account) {
  auto backend = store.secret_store->backend();
  if (!backend) return std::unexpected(SecretOpenError{std::move(backend.error())});
  if (auto opened = (*backend)->open_entry(service, account); !opened) return std::unexpected(opened.error());
  return *backend;
}

std::expected<CredentialMap, CliError> read_credential_file(const ConfigStore& store) {
  const std::filesystem::path& path = store.credentials_path;
  std::error_code ec;
  // A missing file means that no tokens are stored there and is not an error. Another failure of
  // status, such as a denied directory, does not give not_found, so it goes on to the open below
  // and is reported from there.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return CredentialMap{};
  const std::string reading = "reading credential file " + path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(CliError::with_context(reading, std::system_category().message(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(CliError::with_context(reading, "read failed"));
  auto map = parse_credential_map(buffer.str());
  if (!map) {
    return std::unexpected(CliError::with_context("parsing credential file " + path.string(), map.error().display()));
  }
  return std::move(*map);
}

// Replaces the whole file with `map`, so a caller has to start from read_credential_file and
// change only its own profile, or the other entries are lost.
std::expected<void, CliError> write_credential_file(const ConfigStore& store, const CredentialMap& map) {
  const std::filesystem::path& path = store.credentials_path;
  // With no entries left the file is removed, not written as an empty object. Removing a file that
  // does not exist sets no error code, so that case succeeds too.
  if (map.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(CliError::with_context("deleting credential file " + path.string(), ec.message()));
    return {};
  }
  std::vector<base::JsonMember> members;
  members.reserve(map.size());
  for (const auto& [name, credentials] : map) {
    members.push_back({name, base::JsonValue::object({
                                 {"access_token", base::JsonValue::string(credentials.access_token)},
                                 {"refresh_token", base::JsonValue::string(credentials.refresh_token)},
                             })});
  }
  const std::string text = base::write_json_indented(base::JsonValue::object(std::move(members)));
  if (auto written = write_file_atomic(path, text, true); !written) {
    return std::unexpected(std::move(written.error()).context("writing credential file " + path.string()));
  }
  return {};
}

std::expected<bool, CliError> remove_file_credentials(const ConfigStore& store, const std::string& profile) {
  auto map = read_credential_file(store);
  if (!map) return std::unexpected(map.error());
  // Without an entry for the profile the file is left untouched, and false tells the caller that
  // nothing was there.
  if (map->erase(profile) == 0) return false;
  if (auto written = write_credential_file(store, *map); !written) return std::unexpected(written.error());
  return true;
}

// nullopt means signed out, and that result is not cached, so the next call looks again. A failure
// to open the entry or read the secret leads on to the file.
std::expected<std::optional<Credentials>, CliError> load_credentials(ConfigStore& store, const std::string& profile) {
  if (auto it = store.credential_cache.find(profile); it != store.credential_cache.end()) return it->second;
  if (auto entry = credential_entry(store, kCredentialService, profile)) {
    if (auto secret = (*entry)->read_secret(kCredentialService, profile)) {
      auto credentials = parse_credentials_secret(*secret);
      // An unreadable secret in front of the file reads as signed out; the
      // file is not consulted behind it.
      if (!credentials) return std::nullopt;
      store.credential_cache.insert_or_assign(profile, *credentials);
      return *credentials;
    }
  }
  auto map = read_credential_file(store);
  // Unlike a malformed secret, a malformed file is reported as an error.
  if (!map) return std::unexpected(map.error());
  auto it = map->find(profile);
  if (it == map->end()) return std::nullopt;
  store.credential_cache.insert_or_assign(profile, it->second);
  return it->second;
}

// The result tells where the tokens went: nullopt for the secret store, the file's path when the
// file had to be used.
std::expected<std::optional<std::filesystem::path>, CliError> store_credentials(ConfigStore& store,
                                                                                const std::string& profile,
                                                                                const Credentials& credentials) {
  if (auto entry = credential_entry(store, kCredentialService, profile)) {
    const std::string secret = credentials_secret_json(credentials);
    if ((*entry)->write_secret(kCredentialService, profile, secret)) {
      // The file entry goes only after the secret has been written, so a failure between the two
      // steps still leaves a copy of the tokens.
      if (auto removed = remove_file_credentials(store, profile); !removed) return std::unexpected(removed.error());
      store.credential_cache.insert_or_assign(profile, credentials);
      return std::nullopt;
    }
    // An older secret must not stand in front of the file from now on.
    (void)(*entry)->delete_secret(kCredentialService, profile);
  }
  auto map = read_credential_file(store);
  if (!map) return std::unexpected(map.error());
  // The other profiles' entries were read just above and are written back along with this one.
  map->insert_or_assign(profile, credentials);
  if (auto written = write_credential_file(store, *map); !written) return std::unexpected(written.error());
  store.credential_cache.insert_or_assign(profile, credentials);
  return store.credentials_path;
}

// Same path as store_credentials for a caller that has no use for the place where the tokens ended
// up.
std::expected<void, CliError> store_refreshed_credentials(ConfigStore& store, const std::string& profile,
                                                          const Credentials& credentials) {
  auto stored = store_credentials(store, profile, credentials);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::expected<bool, CliError> delete_credentials(ConfigStore& store, const std::string& profile) {
  auto entry = credential_entry(store, kCredentialService, profile);
  if (!entry && entry.error().out_of_reach) {
    // A locked store may hold the tokens: saying "signed out" would be a
    // failure told as success. Nothing is changed, the file included.
    return std::unexpected(CliError::with_context("deleting keychain credentials for profile " + profile,
                                                  "the credential store could not be reached: " + entry.error().text));
  }
  // Dropped before either deletion is tried, so that after a failure load_credentials does not go
  // on answering from memory.
  store.credential_cache.erase(profile);
  bool removed = false;
  // A failed secret deletion is held back here so that the file is still cleaned. It is reported
  // afterwards; if the file step fails as well, the file's error is the one returned.
  std::optional<std::string> pending;
  if (entry) {
    auto deleted = (*entry)->delete_secret(kCredentialService, profile);
    if (!deleted) {
      pending = std::move(deleted.error());
    } else if (*deleted == SecretDeletion::Deleted) {
      removed = true;
    }
  }
  auto from_file = remove_file_credentials(store, profile);
  if (!from_file) return std::unexpected(from_file.error());
  if (pending) {
    return std::unexpected(
        CliError::with_context("deleting keychain credentials for profile " + profile, std::move(*pending)));
  }
  // True when either place held something: with only a file entry, `removed` is false and
  // *from_file is true. False means that neither had tokens for the profile.
  return removed || *from_file;
}

std::expected<SignInState, CliError> profile_sign_in_state(ConfigStore& store, const std::string& profile) {
  auto credentials = load_credentials(store, profile);
  if (!credentials) return std::unexpected(credentials.error());
  if (!*credentials) return SignInState::SignedOut;
  // One blank token is enough: an access token "at" with a refresh token of two spaces counts as
  // Incomplete, not as signed in.
  if (is_blank_token((*credentials)->access_token) || is_blank_token((*credentials)->refresh_token)) {
    return SignInState::Incomplete;
  }
  return SignInState::SignedIn;
}

}  // namespace tavrel::cli
