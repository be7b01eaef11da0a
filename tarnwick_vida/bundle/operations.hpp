// The six module-level operations, as functions that behave like the host's own.
#pragma once

#include <Python.h>

namespace tarnwick_vida::bundle {

/// Defines the six operations as attributes of `module`, in their fixed order,
/// then the job of several instruments that the command line's batches run.
/// The job defaults are taken from the module's current MIN_START_DATE and
/// MAX_END_DATE, once. Returns -1 with a Python error set on failure.
int define_operations(PyObject* module);

}  // namespace tarnwick_vida::bundle
