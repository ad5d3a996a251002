// Calling a recipe with a registry entry's keyword dict, without copying it.
#pragma once

#include "../frame/py_ref.hpp"

namespace folivo {

/// callable(**kwargs) for an exact dict `kwargs`, when the dict's keys are
/// all exact str and `callable` supports vectorcall: the values go straight
/// onto the call's stack and the keys into its keyword names, so the callee
/// receives arguments of its own, as it would from a copy of the dict.
/// Returns 1 with the call's result in `result`, -1 with the exception the
/// call raised, or 0 (nothing called) when this does not apply: the caller
/// then copies the dict.
int call_with_dict_keywords(PyObject* callable, PyObject* kwargs, Ref& result) noexcept;

/// Drops the remembered keyword names of a finalised interpreter, without touching them.
void forget_keyword_names() noexcept;

}  // namespace folivo
