/*
 * Builds the quoted form of a text for representations. The bytes are first made well-formed
 * UTF-8, then walked one code point at a time: a few characters have fixed escapes, printable
 * ASCII is copied, and the rest is judged by prints_as_itself using the interpreter's character
 * data.
 */
#include "python/adapters/repr_quote.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "python/core/py_attr.h"
#include "python/core/py_ref.h"
#include "python/core/python_api.h"

namespace tavrel::python {
namespace {

// The code point starting at `text[at]` of a well-formed UTF-8 text, and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte alone decides the length, which holds only for well-formed text. For "é" (C3 A9)
  // the length is 2, the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {value, length};
}

// Whether the interpreter shows `c` as itself: printable and not a
// combining mark.
PyResult<bool> prints_as_itself(char32_t c, PyRef& unicodedata) {
  if (!Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(c))) return false;
  // The caller owns this reference and passes it again for each character, so one text imports the
  // module at most once, and a text without printable non-ASCII characters not at all.
  if (!unicodedata) {
    unicodedata = PyRef::steal(PyImport_ImportModule("unicodedata"));
    if (!unicodedata) return py_error();
  }
  PyRef character = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
  if (!character) return py_error();
  auto category = call_method(unicodedata.get(), interned<"category">(), {character.get()});
  if (!category) return py_error();
  const char* name = PyUnicode_AsUTF8(category->get());
  if (name == nullptr) return py_error();
  const std::string_view category_name(name);
  return category_name != "Mn" && category_name != "Me";
}

}  // namespace

PyResult<std::string> repr_quote(std::string_view raw) {
  // code_point_at reads continuation bytes without a bounds check, so a truncated sequence must be
  // replaced before the walk.
  const std::string text = base::decode_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  PyRef unicodedata;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = code_point_at(text, at);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default: {
        // Covers space to "~"; DEL (0x7F) and the control characters without a case above stay
        // false and are escaped.
        bool shown = c >= 0x20 && c < 0x7F;
        if (c >= 0x80) {
          auto prints = prints_as_itself(c, unicodedata);
          if (!prints) return py_error();
          shown = *prints;
        }
        if (shown) {
          out.append(text, at, length);
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
      }
    }
    at += length;
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrel::python
