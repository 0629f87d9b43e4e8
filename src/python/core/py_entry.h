// The thin CPython layer over entry_steps.h: each kind of entry (vector
// call, no arguments, constructor, slot) hands its call to the same steps
// and turns the outcome into what the interpreter expects: the body's
// result, or the failure marker with the exception set.
//
// Bodies run with the interpreter lock held and return a new reference
// (or null with an error set); slot bodies return 0 or -1.
#pragma once

#include <array>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/core/captured_exception.h"
#include "python/core/entry_steps.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The bound values of one call, by parameter number (positional parameters
// first, then keyword-only), borrowed from the caller.
class BoundArgs {
 public:
  BoundArgs(const Binding& binding, PyObject* const* values) : binding_(binding), values_(values) {}
  // The argument, or null when it was not given.
  PyObject* operator[](std::size_t parameter) const {
    return binding_.has(parameter) ? values_[binding_.slots[parameter]] : nullptr;
  }
  // The argument, or null when it was not given or is None.
  PyObject* unless_none(std::size_t parameter) const {
    PyObject* value = (*this)[parameter];
    return value == Py_None ? nullptr : value;
  }

 private:
  const Binding& binding_;
  PyObject* const* values_;
};

// Runs a conversion of parameter `name`; on failure adds the note
// "while processing '{name}'" to the error it left set.
template <class Converter>
auto convert_param(PyObject* value, std::string_view name, Converter&& converter) -> decltype(converter(value)) {
  auto result = converter(value);
  if (!result) add_parameter_note(name);
  return result;
}

namespace entry_detail {

template <class R>
R failure_marker() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return -1;
  }
}

// Sets the exception of a failure (TypeError for binding, RuntimeError
// otherwise) and gives the failure marker.
void raise_entry_failure(const EntryFailure& failure);

template <class R>
R finish(std::expected<R, EntryFailure>&& outcome) {
  if (outcome) return *outcome;
  raise_entry_failure(outcome.error());
  return failure_marker<R>();
}

// Keyword names of a call as UTF-8 views (valid while the names live).
class KeywordNames {
 public:
  // From a vectorcall kwnames tuple (or null).
  bool read(PyObject* kwnames);
  std::span<const std::string_view> names() const { return {data_, size_}; }

 private:
  std::array<std::string_view, kMaxParameters> small_{};
  std::vector<std::string_view> large_;
  const std::string_view* data_ = small_.data();
  std::size_t size_ = 0;
};

}  // namespace entry_detail

// A METH_FASTCALL | METH_KEYWORDS entry (function, method, static method).
template <class Body>
PyObject* vectorcall_entry(const Signature& signature, AccessCounter* counter, AccessMode mode, PyObject* const* args,
                           Py_ssize_t nargsf, PyObject* kwnames, Body&& body) noexcept {
  entry_detail::KeywordNames keywords;
  if (!keywords.read(kwnames)) return nullptr;
  const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  return entry_detail::finish<PyObject*>(run_entry_steps(
      &signature, positional, keywords.names(), counter, mode,
      [&](const Binding& binding) -> PyObject* { return body(BoundArgs(binding, args)); }));
}

// A METH_NOARGS entry, a property getter or a slot taking only the object;
// R is PyObject* or int.
template <class Body>
auto noargs_entry(AccessCounter* counter, AccessMode mode, Body&& body) noexcept {
  using R = std::invoke_result_t<Body&>;
  return entry_detail::finish<R>(
      run_entry_steps(nullptr, 0, {}, counter, mode, [&](const Binding&) -> R { return body(); }));
}

// A tp_new constructor: the positional tuple and the keyword dict (or null).
template <class Body>
PyObject* constructor_entry(const Signature& signature, PyObject* args, PyObject* kwargs, Body&& body) noexcept {
  std::vector<PyObject*> values;
  std::vector<std::string_view> names;
  try {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < positional; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
    if (kwargs != nullptr) {
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) return nullptr;
        names.emplace_back(text, static_cast<std::size_t>(size));
        values.push_back(value);
      }
    }
  } catch (...) {
    return PyErr_NoMemory();
  }
  const std::size_t positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  return entry_detail::finish<PyObject*>(run_entry_steps(
      &signature, positional, names, nullptr, AccessMode::None,
      [&](const Binding& binding) -> PyObject* { return body(BoundArgs(binding, values.data())); }));
}

}  // namespace tavrel::python
