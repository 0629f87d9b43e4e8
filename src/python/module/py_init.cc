// The module's only exported function. Compiled into the extension module
// itself, not the component library, since the library's symbols are all
// hidden when the module is linked.
#include "python/core/python_api.h"
#include "python/module/tavrel_module.h"

PyMODINIT_FUNC PyInit__tavrel(void) { return PyModuleDef_Init(tavrel::python::tavrel_module_definition()); }
