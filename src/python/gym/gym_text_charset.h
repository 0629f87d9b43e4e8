// The charset of a Gym Text space, read from whichever attribute the
// installed version offers.
#pragma once

#include <string>

#include "python/core/py_error.h"
#include "python/core/python_api.h"

namespace tavrel::python {

// The first source that yields a text: `characters` (a str);
// `character_list` (its str items joined in order); `character_set` (its
// str items sorted by their bytes, joined); `charset` (None as empty, a str,
// or items as for character_set). A missing or failing attribute, or one of
// the wrong kind, moves on; a non-str item, or an error while iterating,
// is raised. The 62 alphanumerics (Gym's default alphabet) come back as the
// empty charset, the spec's default.
PyResult<std::string> gym_text_charset(PyObject* text);

}  // namespace tavrel::python
