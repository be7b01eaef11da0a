// The one place where C++ errors become Python exceptions.
#pragma once

#include <Python.h>

#include <functional>

namespace tarnwick_vida::bundle {

/// Runs `body`; returns its new reference, or nullptr with a Python error set.
/// Python errors pass through unchanged; core errors are mapped to built-in
/// exception types.
PyObject* call_translating_errors(const std::function<PyObject*()>& body) noexcept;

}  // namespace tarnwick_vida::bundle
