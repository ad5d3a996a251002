// Calling a recipe with a registry entry's keyword dict, without copying it.
#pragma once

#include "../frame/py_ref.hpp"

namespace folivo {

/// The keyword-name tuples of recently called keyword dicts, by the dict's
/// address. A remembered tuple is only a guess: it is used only when the
/// dict's keys, in order, are the very objects it holds, which is checked at
/// every call. So nothing a finaliser does to a dict (or a new dict at a
/// freed one's address) can make a call see names that are not its dict's.
struct KeywordNames {
    static constexpr size_t slot_count = 32;
    PyObject* tuples[slot_count];  // owned tuples of exact str, or nullptr
};

/// callable(**kwargs) for an exact dict `kwargs`, when the dict's keys are
/// all exact str and `callable` supports vectorcall: the values go straight
/// onto the call's stack and the keys into its keyword names, so the callee
/// receives arguments of its own, as it would from a copy of the dict.
/// Returns 1 with the call's result in `result`, -1 with the exception the
/// call raised, or 0 (nothing called) when this does not apply: the caller
/// then copies the dict.
/// `remembered` keeps the names of the dicts it has seen.
int call_with_dict_keywords(KeywordNames& remembered, PyObject* callable, PyObject* kwargs,
                            Ref& result) noexcept;

}  // namespace folivo
