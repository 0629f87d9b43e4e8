/*
 * Keeps credentials as Secret Service items found by a service and an account attribute.
 * make_libsecret_backend connects to the service and hands its reference to the backend.
 * open_entry is where a missing or locked default collection is noticed; reading, writing and
 * deleting go straight to libsecret's blocking calls, so open_entry has to succeed first where no
 * unlock prompt may appear.
 */
#include "cli/libsecret_backend.h"

#include <libsecret/secret.h>

namespace tavrel::cli {

namespace {

const SecretSchema* tavrel_secret_schema() {
  // Matched by its attributes alone, so entries written under another schema
  // name with the same attributes are found too.
  static const SecretSchema schema = {
      "org.tavrel.Credentials",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Frees the error after copying its message, so the caller must not touch it afterwards. A null
// error is an expected input: a lookup that finds nothing returns null without setting one, and
// the fallback text is used.
std::string take_gerror(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

class LibsecretBackend final : public SecretBackend {
 public:
  // Takes over the caller's reference without adding one; the destructor's unref is its
  // counterpart.
  explicit LibsecretBackend(SecretService* service) : service_(service) {}
  ~LibsecretBackend() override { g_object_unref(service_); }

  std::expected<void, SecretOpenError> open_entry(std::string_view, std::string_view) override {
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) {
      return std::unexpected(SecretOpenError{take_gerror(error, "the secret service has no default collection")});
    }
    // Read before the unref, since the collection object may be gone after it.
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return std::unexpected(SecretOpenError{"the default secret collection is locked", true});
    return {};
  }

  std::expected<std::string, std::string> read_secret(std::string_view service, std::string_view account) override {
    // A string_view need not end in a NUL, which the C calls rely on, hence the copies.
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(tavrel_secret_schema(), nullptr, &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    if (secret == nullptr) return std::unexpected(take_gerror(error, "no credential stored"));
    // Copied first, because secret_password_free wipes and releases libsecret's buffer.
    std::string text(secret);
    secret_password_free(secret);
    return text;
  }

  std::expected<void, std::string> write_secret(std::string_view service, std::string_view account,
                                                std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = s + " credentials for " + a;
    GError* error = nullptr;
    // An item with the same attributes is updated, so storing twice for one account leaves one
    // item holding the newer secret.
    const gboolean ok = secret_password_store_sync(tavrel_secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value.c_str(), nullptr, &error, "service", s.c_str(), "account",
                                                   a.c_str(), nullptr);
    if (!ok) return std::unexpected(take_gerror(error, "the secret service refused the credential"));
    return {};
  }

  std::expected<SecretDeletion, std::string> delete_secret(std::string_view service,
                                                           std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(tavrel_secret_schema(), nullptr, &error, "service", s.c_str(),
                                                        "account", a.c_str(), nullptr);
    // A false result means either a failure or nothing to delete. Only the error tells them apart,
    // so it is checked before the result is used.
    if (error != nullptr) return std::unexpected(take_gerror(error, "deleting the credential failed"));
    return removed ? SecretDeletion::Deleted : SecretDeletion::Missing;
  }

 private:
  SecretService* service_;
};

}  // namespace

std::expected<std::unique_ptr<SecretBackend>, std::string> make_libsecret_backend() {
  GError* error = nullptr;
  // Collections are loaded so that a locked default collection is seen
  // before any call could raise an unlock prompt.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) return std::unexpected(take_gerror(error, "the secret service is unavailable"));
  return std::unique_ptr<SecretBackend>(new LibsecretBackend(service));
}

}  // namespace tavrel::cli
