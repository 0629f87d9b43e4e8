// The test hooks' init function, exported beside PyInit__tavrel when the
// hooks are built in.
#include "python/core/python_api.h"
#include "python/testing/hooks_module.h"

PyMODINIT_FUNC PyInit__testing(void) {
  return PyModuleDef_Init(tavrel::python::testing::hooks_module_definition());
}
