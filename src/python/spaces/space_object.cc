/*
 * Builds Space objects and supplies seeds for them. py_space_new allocates an instance and
 * constructs its members in place, while fresh_space_seed keys one generator per thread and draws
 * later seeds from it without returning to the operating system.
 */
#include "python/spaces/space_object.h"

#include <new>
#include <optional>

#include "python/core/class_slot.h"
#include "spaces/random_seed.h"

namespace tavrel::python {

PyResult<PyTypeObject*> space_type() {
  static PyObject* slot = nullptr;
  return type_from_spec_once(slot, space_type_spec(), "Space");
}

PyResult<PyRef> py_space_new(spaces::SpaceSpec spec, std::uint64_t seed) {
  auto type = space_type();
  if (!type) return py_error();
  PyObject* object = PyType_GenericAlloc(*type, 0);
  if (object == nullptr) return py_error();
  auto* space = reinterpret_cast<PySpaceObject*>(object);
  // All three members must be constructed before the object is handed out, since its deallocator
  // destroys each of them.
  new (&space->spec) spaces::SpaceSpec(std::move(spec));
  new (&space->rng_mutex) std::mutex();
  new (&space->rng) spaces::SampleRng(spaces::seed_generator(seed));
  return PyRef::steal(object);
}

PyResult<std::uint64_t> fresh_space_seed() {
  thread_local std::optional<spaces::SampleRng> source;
  // A refused read leaves source empty, so the next call on this thread tries again.
  if (!source) {
    auto key = spaces::os_random_seed();
    if (!key) return raise(PyExc_RuntimeError, key.error().message());
    source.emplace(spaces::seed_generator(*key));
  }
  return source->draw_u64();
}

}  // namespace tavrel::python
