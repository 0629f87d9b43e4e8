// The application/x-www-form-urlencoded body of the sign-in and refresh
// requests, by the WHATWG URL standard's serializer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::cli {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Space becomes "+", ASCII letters, digits and "*-._" stay, every other byte
// becomes "%XX" with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// "name=value" pairs joined by "&", in the given order.
std::string encode_form(const FormPairs& pairs);

}  // namespace tavrel::cli
