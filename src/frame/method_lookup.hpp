// Looking up a method to call it, as `obj.name(...)` in Python code does.
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// Looks `name` up on `obj` for a call. Returns 1 when `method` is a function
/// found on the type that still needs `obj` as its first argument, 0 when it
/// is to be called as it is (an instance attribute, a bound method, ...), and
/// -1 with an exception set (then `method` is empty). Observably the same as
/// getattr(obj, name), without the bound method in between.
inline int get_method(PyObject* obj, PyObject* name, Ref& method) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    PyObject* found = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, &found);
    method = Ref::steal(found);
    return found ? unbound : -1;
#else
    method = Ref::steal(PyObject_GetAttr(obj, name));
    return method ? 0 : -1;
#endif
}

}  // namespace folivo
