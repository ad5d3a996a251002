// Binding a call's arguments to a function's parameters.
//
// All parameters are positional-or-keyword, the last ones with defaults; a
// wrong call raises TypeError with the same messages for every function, in
// the order the checks are made.
#pragma once

#include "../frame/py_ref.hpp"

namespace folivo {

inline constexpr int max_parameters = 4;

/// What binding needs to know of a function's parameters. The objects are
/// owned by whoever holds the signature.
struct Signature {
    const char* name;  // the function's name, for messages
    int parameter_count;
    int required_count;  // the parameters after these take their defaults, in order
    PyObject* parameter_names[max_parameters];  // str, interned
    PyObject* defaults;  // tuple of the defaults, or nullptr when there are none
};

/// Fills `bound` (parameter_count entries) with borrowed references to the
/// arguments of a vectorcall, defaults included. Returns 0, or -1 with the
/// TypeError of the first failing check.
int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound) noexcept;

}  // namespace folivo
