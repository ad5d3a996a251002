// Item access with a constant integer index (obj[0], obj[1], obj[-1]).
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// obj[index] for every object that is not an exact list or tuple holding
/// that index: sequences through their sequence protocol (a negative index
/// counted from their length), everything else through general subscription.
Ref get_item_at_slow(PyObject* obj, Py_ssize_t index) noexcept;

/// Returns obj[index]; an exact list or tuple is indexed directly.
inline Ref get_item_at(PyObject* obj, Py_ssize_t index) noexcept {
    if (PyList_CheckExact(obj)) {
        const Py_ssize_t size = PyList_GET_SIZE(obj);
        const Py_ssize_t position = index < 0 ? index + size : index;
        if (position >= 0 && position < size) {
            return Ref::borrow(PyList_GET_ITEM(obj, position));
        }
    } else if (PyTuple_CheckExact(obj)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(obj);
        const Py_ssize_t position = index < 0 ? index + size : index;
        if (position >= 0 && position < size) {
            return Ref::borrow(PyTuple_GET_ITEM(obj, position));
        }
    }
    return get_item_at_slow(obj, index);
}

}  // namespace folivo
