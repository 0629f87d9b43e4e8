/*
 * Tries a fixed series of attributes on the Text object until one yields characters, then folds
 * the default alphabet into the empty string. The helpers answer in two layers: the outer PyResult
 * carries a raised Python error, the inner optional says whether the source applied. An empty
 * optional lets the search go on; an error or a text, even an empty one, ends it.
 */
#include "python/gym/gym_text_charset.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "python/core/instance_check.h"
#include "python/core/py_ref.h"
#include "python/core/py_text.h"

namespace tavrel::python {
namespace {

constexpr std::string_view kAlphanumerics = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The attribute, or empty when it is missing or reading it raises (dropped).
PyRef charset_attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) PyErr_Clear();
  return value;
}

// The str items of an iterable, joined (sorted first when asked); nothing
// when the value cannot be iterated.
PyResult<std::optional<std::string>> joined_items(PyObject* value, bool sorted) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) {
    PyErr_Clear();
    return std::optional<std::string>();
  }
  std::vector<std::string> items;
  // PyIter_Next gives null both at the end and on an error, so the loop stops for either and the
  // PyErr_Occurred check after it tells them apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) return raise_not_an_instance(item.get(), "str");
    auto text = str_to_utf8(item.get());
    if (!text) return py_error();
    items.emplace_back(*text);
  }
  if (PyErr_Occurred()) return py_error();
  // A Python set has no dependable iteration order; sorting gives equal sets the same string, so
  // {"b", "a"} becomes "ab".
  if (sorted) std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& item : items) joined += item;
  return std::optional<std::string>(std::move(joined));
}

PyResult<std::optional<std::string>> str_value(PyObject* value) {
  auto text = str_to_utf8(value);
  if (!text) return py_error();
  return std::optional<std::string>(std::string(*text));
}

PyResult<std::optional<std::string>> charset_from_sources(PyObject* text) {
  if (PyRef characters = charset_attribute(text, "characters"); characters && PyUnicode_Check(characters.get())) {
    return str_value(characters.get());
  }
  if (PyRef list = charset_attribute(text, "character_list")) {
    auto joined = joined_items(list.get(), false);
    // Falls through only when the value could not be iterated; an empty list is a found, empty
    // text.
    if (!joined || *joined) return joined;
  }
  if (PyRef set = charset_attribute(text, "character_set")) {
    auto joined = joined_items(set.get(), true);
    if (!joined || *joined) return joined;
  }
  if (PyRef charset = charset_attribute(text, "charset")) {
    if (charset.get() == Py_None) return std::optional<std::string>(std::string());
    if (PyUnicode_Check(charset.get())) return str_value(charset.get());
    auto joined = joined_items(charset.get(), true);
    if (!joined || *joined) return joined;
    return std::optional<std::string>(std::string());
  }
  return std::optional<std::string>();
}

bool is_default_alphabet(std::string_view charset) {
  // With the sizes equal, finding each of the 62 distinct characters proves that none repeats, so
  // the alphabet is recognised in any order.
  if (charset.size() != kAlphanumerics.size()) return false;
  return std::all_of(kAlphanumerics.begin(), kAlphanumerics.end(),
                     [&](char c) { return charset.find(c) != std::string_view::npos; });
}

}  // namespace

PyResult<std::string> gym_text_charset(PyObject* text) {
  auto found = charset_from_sources(text);
  if (!found) return py_error();
  std::string charset = found->value_or(std::string());
  if (is_default_alphabet(charset)) charset.clear();
  return charset;
}

}  // namespace tavrel::python
