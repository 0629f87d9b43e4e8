// Reading the two adapter documents from the JSON text Python hands over,
// with the error texts the Python doors raise as ValueError.
//
// Pure C++: the doors call these with the text already taken out of its
// str, and raise what comes back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "adapters/adapter_documents.h"
#include "adapters/decode_error.h"

namespace tavrel::python {

// The part of `message` before its first " at line ", or all of it.
std::string_view trim_json_error_location(std::string_view message);

// "invalid {what}: {message}" for a failure at the document root, else
// "invalid {what} at {path}: {message}", the message trimmed as above.
std::string document_error_text(std::string_view what, const adapters::DecodeError& error);

// The size limit first ("invalid {what}: spec is {n} bytes, over the
// {limit}-byte limit"), then the document's decoder, whose failure is worded
// by document_error_text ("trailing characters" for text after the value).
std::expected<adapters::EnvTags, std::string> parse_env_tags_json(std::string_view text);
std::expected<adapters::ModelSpec, std::string> parse_model_spec_json(std::string_view text);

}  // namespace tavrel::python
