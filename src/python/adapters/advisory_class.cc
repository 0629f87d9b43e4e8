// The Advisory class's entries and type spec.
#include <fmt/format.h>

#include "python/adapters/advisory_object.h"
#include "python/adapters/repr_quote.h"
#include "python/core/class_slot.h"
#include "python/core/py_entry.h"
#include "python/core/py_text.h"

namespace tavrel::python {
namespace {

// Shared frame of the getters, str and repr: noargs_entry runs the body, and its PyResult becomes
// what a CPython slot has to return, either a new reference that release() hands to the
// interpreter or null on failure.
template <class Body>
PyObject* advisory_entry(Body body) {
  return noargs_entry(nullptr, AccessMode::None, [&]() -> PyObject* {
    PyResult<PyRef> result = body();
    return result ? result->release() : nullptr;
  });
}

PyObject* advisory_get_severity(PyObject* self, void*) {
  return advisory_entry([&] { return str_from_utf8(adapters::severity_name(advisory_of(self).severity)); });
}

PyObject* advisory_get_message(PyObject* self, void*) {
  return advisory_entry([&] { return str_from_utf8(advisory_of(self).message); });
}

// Reuses the message getter, which ignores its closure argument, so null serves here.
PyObject* advisory_str(PyObject* self) { return advisory_get_message(self, nullptr); }

// Both parts go through repr_quote, so a caution whose message is a "b" reads
// Advisory(severity="caution", message="a \"b\""). A failure in either part ends the call before
// anything is formatted.
PyObject* advisory_repr(PyObject* self) {
  return advisory_entry([&]() -> PyResult<PyRef> {
    const adapters::Advisory& advisory = advisory_of(self);
    auto severity = repr_quote(adapters::severity_name(advisory.severity));
    if (!severity) return py_error();
    auto message = repr_quote(advisory.message);
    if (!message) return py_error();
    return str_from_utf8(fmt::format("Advisory(severity={}, message={})", *severity, *message));
  });
}

// The C++ member was built by placement new in py_advisory_new, so freeing the memory would not
// destroy it; its destructor has to run by hand, and before the instance is freed.
void advisory_dealloc(PyObject* self) {
  reinterpret_cast<PyAdvisoryObject*>(self)->advisory.~Advisory();
  free_heap_instance(self);
}

// The null setters make both attributes read-only, and the all-null entry ends the table.
PyGetSetDef kAdvisoryGetters[] = {
    {"severity", advisory_get_severity, nullptr, "The severity tier: `\"info\"` or `\"caution\"`.", nullptr},
    {"message", advisory_get_message, nullptr, "The human-readable note.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kAdvisoryDoc =
    "One non-fatal adapter advisory: a message plus a severity tier.\n\n"
    "`severity` is `\"info\"` for benign hints (an authoring nudge, an\n"
    "explicitly-requested lossy step) and `\"caution\"` when the adapter\n"
    "substituted or fabricated model-visible data (a role-rebound camera, a\n"
    "zero-filled frame) \u2014 the tier an eval harness may want to hard-fail on.\n"
    "`str(advisory)` is the message.";

PyType_Slot kAdvisorySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(advisory_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(advisory_repr)},
    {Py_tp_str, reinterpret_cast<void*>(advisory_str)},
    {Py_tp_getset, kAdvisoryGetters},
    {Py_tp_doc, const_cast<char*>(kAdvisoryDoc)},
    {0, nullptr},
};

// Instantiation is disallowed because Advisory() called from Python would skip the placement new
// in py_advisory_new, leaving advisory_dealloc to destroy a member that was never constructed.
// Without the base-type flag, subclassing is refused too.
PyType_Spec kAdvisorySpec{
    "tavrel._tavrel.Advisory",
    sizeof(PyAdvisoryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kAdvisorySlots,
};

}  // namespace

PyType_Spec& advisory_type_spec() { return kAdvisorySpec; }

}  // namespace tavrel::python
