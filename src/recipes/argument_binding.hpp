// Binding a call's arguments to a method's parameters.
//
// All parameters are positional-or-keyword; a wrong call raises TypeError
// with the same messages for every method, in the order the checks are made.
#pragma once

#include "store_function.hpp"

namespace folivo {

/// Fills `bound` (parameter_count entries) with borrowed references to the
/// arguments of a vectorcall, defaults included. Returns 0, or -1 with the
/// TypeError of the first failing check.
int bind_arguments(const StoreFunction& function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound) noexcept;

}  // namespace folivo
