// The few C API names that changed between the host's Python 3.8 and later
// versions, so the extension builds against either.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#define PyInterpreterState_Get _PyInterpreterState_Get
#endif
