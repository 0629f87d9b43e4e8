/*
 * Works out which Python version and C library a wheel must match, from nothing but the text of an
 * image reference. The version comes from the tag of a python or pypy image if it starts with a
 * number pair, and otherwise from the first fitting token of the whole reference;
 * parse_major_minor reads the pair in both cases. The C library is decided separately, by cutting
 * the same reference into larger pieces and comparing them whole. No state is kept between calls,
 * and the pieces are views into the caller's string, which must outlive them.
 */
#include "sandbox/python_target.h"

#include "base/int_parse.h"

#include <vector>

namespace tavrel::sandbox {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '.';
}

std::vector<std::string_view> split_into(std::string_view text, bool (*keep)(char)) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop runs one step past the last character so that a piece reaching the end is closed too.
  // Adjacent separators leave i equal to start, which drops the empty piece between them.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || !keep(text[i])) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::optional<PythonVersion> version_of_reference(std::string_view image) {
  // The last colon is used because a registry may carry a port: "registry.local:5000/python:3.11"
  // gives the tag "3.11", and the last slash then leaves "python" as the component.
  const auto colon = image.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? image : image.substr(0, colon);
  const std::string_view tag = colon == std::string_view::npos ? std::string_view() : image.substr(colon + 1);
  const auto slash = name.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if ((component == "python" || component == "pypy") && !tag.empty()) {
    if (auto version = parse_major_minor(tag)) return version;
  }
  // This is reached too when an official image has a tag without a version. The dot counts as a
  // token character, so "team/python3.12-base:v2" is cut into "team", "python3.12", "base" and
  // "v2".
  for (std::string_view token : split_into(image, is_token_char)) {
    if (token.size() >= 6 && token.starts_with("python")) {
      if (auto version = parse_major_minor(token.substr(6))) return version;
    }
    // A token starting with "python" passes this test as well, but its rest then starts with
    // "thon" and parse_major_minor rejects it for lacking a leading digit.
    if (token.size() >= 2 && token.starts_with("py")) {
      if (auto version = parse_major_minor(token.substr(2))) return version;
    }
  }
  return std::nullopt;
}

bool is_musl_piece_char(char c) { return c != '-' && c != '/' && c != '.' && c != ':' && c != '_'; }

}  // namespace

std::optional<PythonVersion> parse_major_minor(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  // The end test must precede text[i]: for "3" the digit run stops at the end and there is no
  // character to read.
  if (i == 0 || i == text.size() || text[i] != '.') return std::nullopt;
  const std::size_t minor_start = i + 1;
  std::size_t j = minor_start;
  while (j < text.size() && is_ascii_digit(text[j])) ++j;
  if (j == minor_start) return std::nullopt;
  auto major = base::parse_int<std::uint32_t>(text.substr(0, i));
  auto minor = base::parse_int<std::uint32_t>(text.substr(minor_start, j - minor_start));
  // A run of digits too large for 32 bits, such as 4294967296, ends here as no version.
  if (!major || !minor) return std::nullopt;
  return PythonVersion{*major, *minor};
}

std::expected<PythonTarget, std::string> python_target_of_image(std::string_view base_image) {
  const auto version = version_of_reference(base_image);
  if (!version) {
    return std::unexpected("could not determine the Python version of base image '" + std::string(base_image) +
                           "' for tavrel_package='local'; use an official python:X.Y image or pass an explicit wheel path");
  }
  bool musl = false;
  for (std::string_view piece : split_into(base_image, is_musl_piece_char)) {
    if (piece == "musl" || piece == "alpine") musl = true;
  }
  return PythonTarget{version->major, version->minor, musl};
}

}  // namespace tavrel::sandbox
