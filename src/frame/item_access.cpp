#include "item_access.hpp"

namespace folivo {

static Ref subscript_with_int(PyObject* obj, Py_ssize_t index) noexcept {
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) {
        return {};
    }
    return Ref::steal(PyObject_GetItem(obj, key.get()));
}

Ref get_item_at(PyObject* obj, Py_ssize_t index) noexcept {
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        const bool is_list = PyList_CheckExact(obj);
        const Py_ssize_t size = is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        const Py_ssize_t position = index < 0 ? index + size : index;
        if (position >= 0 && position < size) {
            return Ref::borrow(is_list ? PyList_GET_ITEM(obj, position)
                                       : PyTuple_GET_ITEM(obj, position));
        }
        // Out of range: the interpreter raises its own IndexError.
        return subscript_with_int(obj, index);
    }
    PySequenceMethods* sequence = Py_TYPE(obj)->tp_as_sequence;
    if (sequence && sequence->sq_item) {
        // Adds the length to a negative index first, then asks for the item.
        return Ref::steal(PySequence_GetItem(obj, index));
    }
    return subscript_with_int(obj, index);
}

}  // namespace folivo
