/*
 * Converts Python integers to unsigned C++ integers of a given width, refusing values that do not
 * fit rather than wrapping them. The fixed-width functions all go through convert_unsigned, which
 * reads 64 bits first and then compares with the width's maximum. A refusal is a TypeError naming
 * the value, where convert_seed raises ValueError.
 */
#include "python/core/unsigned_convert.h"

#include <string>

#include <fmt/format.h>

#include "python/core/py_ref.h"

namespace tavrel::python {
namespace {

// The decimal text of an int for the refusal; a value too long for the
// interpreter's digit limit is described instead of printed.
std::string int_text_for_refusal(PyObject* index) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  // A genuine -1 comes back with no error set and is printed as "-1".
  if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return std::to_string(value);
  PyErr_Clear();
  if (overflow < 0) return "a negative int";
  // Too large for signed 64 bits, but values from 2^63 to 2^64 - 1 can still be printed exactly as
  // unsigned.
  const unsigned long long large = PyLong_AsUnsignedLongLong(index);
  if (!(large == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return std::to_string(large);
  PyErr_Clear();
  return "an int of more than 64 bits";
}

}  // namespace

PyResult<std::uint64_t> convert_unsigned(PyObject* object, unsigned bits) {
  // Accepts ints and objects with __index__; a float fails here with the interpreter's TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return py_error();
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 256 - 1 =
  // 255.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // UINT64_MAX equals the failure marker, so the error indicator decides whether the read failed.
  const bool unreadable = value == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (unreadable) {
    // Negative or beyond 64 bits; only those two reach here for an int.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py_error();
    // Must come before int_text_for_refusal, which checks the indicator itself: with this error
    // still pending, -1 would be described as more than 64 bits.
    PyErr_Clear();
  }
  // For 8 bits, 300 reads well but exceeds 255, while -1 cannot be read at all; both end in the
  // same refusal.
  if (unreadable || value > max) {
    return raise(PyExc_TypeError, fmt::format("{} is out of range for an unsigned {}-bit integer (0 to {})",
                                              int_text_for_refusal(index.get()), bits, max));
  }
  return static_cast<std::uint64_t>(value);
}

PyResult<std::uint8_t> convert_uint8(PyObject* object) {
  auto value = convert_unsigned(object, 8);
  if (!value) return py_error();
  // The cast loses nothing, as the value has already been held to at most 255.
  return static_cast<std::uint8_t>(*value);
}

PyResult<std::uint16_t> convert_uint16(PyObject* object) {
  auto value = convert_unsigned(object, 16);
  if (!value) return py_error();
  return static_cast<std::uint16_t>(*value);
}

PyResult<std::uint32_t> convert_uint32(PyObject* object) {
  auto value = convert_unsigned(object, 32);
  if (!value) return py_error();
  return static_cast<std::uint32_t>(*value);
}

}  // namespace tavrel::python
