#include "item_access.hpp"

namespace folivo {

Ref get_item_at_slow(PyObject* obj, Py_ssize_t index) noexcept {
    // An exact list or tuple reaches here only with the index out of range:
    // general subscription raises the interpreter's own IndexError.
    const bool list_or_tuple = PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
    PySequenceMethods* sequence = Py_TYPE(obj)->tp_as_sequence;
    if (!list_or_tuple && sequence && sequence->sq_item) {
        // Adds the length to a negative index first, then asks for the item.
        return Ref::steal(PySequence_GetItem(obj, index));
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) {
        return {};
    }
    return Ref::steal(PyObject_GetItem(obj, key.get()));
}

}  // namespace folivo
