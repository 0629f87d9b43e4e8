// Debug text of message values: the one-line form in which messages show up
// in logs and in error texts that quote a received message.
//
// Messages show as `Name { field: value, ... }` (a message without fields as
// its bare name), optional values as `Some(v)` or `None`, lists as `[a, b]`,
// maps as `{"k": v}`, texts double-quoted with escapes, doubles in their
// shortest debug form ("1.0", "5e-5"), owned bytes as a list of numbers and
// shared leaf bytes as a byte-string literal (b"ab\x00").
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::wire::proto {

void append_debug_double(std::string& out, double v);
void append_debug_string(std::string& out, std::string_view v);
// [1, 2, 255]
void append_debug_byte_list(std::string& out, std::span<const std::byte> v);
// b"..." with \n \r \t \\ \" \0 escaped, printable ASCII as is, others as \xNN.
void append_debug_byte_string(std::string& out, std::span<const std::byte> v);

}  // namespace tavrel::wire::proto
