// The request routines of the account commands: a GET of a platform record,
// the reading of a reply into a record or a readable error, the detail text
// of a failed reply, and the form POST of the sign-in and the refresh.
//
// Transfers block, so they run on the runtime's blocking pool and the callers
// stay coroutines. Arguments are taken by reference and must outlive the
// await; bind computed URLs to a named local before the `co_await` (g++ 12
// destroys a non-trivial temporary of a co_await expression twice).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/runtime.h"
#include "cli/cli_error.h"
#include "cli/form_encoding.h"
#include "cli/http_client.h"
#include "cli/http_status_text.h"
#include "cli/platform_records.h"
#include "cli/sign_in_records.h"
#include "base/utf8.h"

namespace tavrel::cli {

// One transfer on the blocking pool; fails with libcurl's error text when no
// reply came.
asio::awaitable<std::expected<HttpReply, std::string>> send_request(base::Runtime& rt, HttpClient& client,
                                                                   const HttpRequest& request);

// POST of `pairs` as an HTML form to `url`, without a bearer token.
asio::awaitable<std::expected<HttpReply, std::string>> post_form(base::Runtime& rt, HttpClient& client,
                                                                const std::string& url, const FormPairs& pairs);

// The detail of a failed reply: the `message` of the platform's error body
// when it parses and is not empty, else the whole body; its first 300
// characters.
std::string response_error_text(std::string_view body);

// "{what} failed with HTTP {status}: {detail}" for a status outside 200 to
// 299 (a body that could not be read gives an empty detail).
CliError failed_status_error(const HttpReply& reply, std::string_view what);

// A 2xx reply decoded as `T`; otherwise the failed-status error, or "parsing
// {what} response" over the read or decode failure.
template <class T>
std::expected<T, CliError> read_json(const HttpReply& reply, std::string_view what) {
  if (reply.status < 200 || reply.status > 299) return std::unexpected(failed_status_error(reply, what));
  const std::string context = "parsing " + std::string(what) + " response";
  if (reply.body_error) return std::unexpected(CliError::with_context(context, *reply.body_error));
  auto record = decode_document<T>(reply.body);
  if (!record) return std::unexpected(CliError::with_context(context, record.error().display()));
  return std::move(*record);
}

// GET `url` (with "Authorization: Bearer {token}" when a token is given) read
// as `T`; no reply gives "{what}: could not reach {url}" over the client's
// error.
template <class T>
asio::awaitable<std::expected<T, CliError>> get_json(base::Runtime& rt, HttpClient& client, const std::string& url,
                                                     const std::optional<std::string>& token,
                                                     const std::string& what) {
  const HttpRequest request{url, token, std::nullopt};
  auto reply = co_await send_request(rt, client, request);
  if (!reply) {
    co_return std::unexpected(CliError::with_context(what + ": could not reach " + url, std::move(reply.error())));
  }
  co_return read_json<T>(*reply, what);
}

}  // namespace tavrel::cli
