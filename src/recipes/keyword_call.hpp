// Calling a recipe with a registry entry's keyword dict, without copying it.
#pragma once

#include "../frame/py_ref.hpp"

namespace folivo {

/// callable(**kwargs) for an exact dict `kwargs`, when the dict's keys are
/// all exact str and `callable` supports vectorcall: the values go straight
/// onto the call's stack and the keys into its keyword names, so the callee
/// receives arguments of its own, as it would from a copy of the dict.
/// Returns nullptr without an exception set when this does not apply (the
/// caller then copies the dict).
PyObject* call_with_dict_keywords(PyObject* callable, PyObject* kwargs) noexcept;

/// Drops the remembered keyword names of a finalised interpreter, without touching them.
void forget_keyword_names() noexcept;

}  // namespace folivo
