#include "lookup.hpp"

namespace folivo {

static const char name_error_format[] = "name '%U' is not defined";

int dict_get_item(PyObject* dict, PyObject* key, Ref& value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* item = nullptr;
    const int found = PyDict_GetItemRef(dict, key, &item);
    value = Ref::steal(item);
    return found;
#else
    // The reference is taken before anything else can run, since the next
    // call into Python may drop the dict's own.
    value = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (value) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
}

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    Ref value;
    if (dict_get_item(globals, name, value) != 0) {
        return value;  // found, or empty with the dict's exception
    }
    value = Ref::steal(PyObject_GetAttr(builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, name_error_format, name);
    }
    return value;
}

// The position of `name`'s entry in `dict`, found by walking the entries
// as PyDict_Next does (it compares pointers and runs no code); -1 if none.
// `entry_value` is the entry's value, borrowed: compare it, keep nothing.
static Py_ssize_t find_place(PyObject* dict, PyObject* name, PyObject** entry_value) noexcept {
    Py_ssize_t position = 0;
    Py_ssize_t before = 0;
    PyObject* key;
    while (PyDict_Next(dict, &position, &key, entry_value)) {
        if (key == name) {
            return before;
        }
        before = position;
    }
    return -1;
}

// The value of `name`'s entry in `dict` when the entry at `place` still
// holds it: a new reference, taken at once, before anything else can run.
// Empty (with no exception) when the place is unknown or out of date.
static Ref read_place(PyObject* dict, PyObject* name, RememberedPlace& place) noexcept {
    if (place.position >= 0) {
        Py_ssize_t position = place.position;
        PyObject* key;
        PyObject* value;
        if (PyDict_Next(dict, &position, &key, &value) && key == name) {
            return Ref::borrow(value);
        }
        place.position = -1;
    }
    return {};
}

// Learns where `name` is in `dict` when its entry holds `value`, the value
// just found there; the walk compares pointers and runs no code.
static void learn_place(PyObject* dict, PyObject* name, PyObject* value,
                        RememberedPlace& place) noexcept {
    PyObject* entry_value = nullptr;
    const Py_ssize_t found = find_place(dict, name, &entry_value);
    if (found >= 0 && entry_value == value) {
        place.position = found;
    }
}

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name,
                  RememberedPlace& place) noexcept {
    if (Ref value = read_place(globals, name, place)) {
        return value;
    }
    Ref value = lookup_global(globals, builtins, name);
    if (value) {
        // Learnt only when the namespace's own entry gave the value (not the builtins).
        learn_place(globals, name, value.get(), place);
    }
    return value;
}

Ref module_attr(PyObject* obj, PyObject* name) noexcept {
    if (PyModule_CheckExact(obj)) {
        Ref value;
        if (dict_get_item(PyModule_GetDict(obj), name, value) != 0) {
            return value;
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

Ref module_attr(PyObject* obj, PyObject* name, RememberedPlace& place) noexcept {
    if (!PyModule_CheckExact(obj)) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    if (Ref value = read_place(PyModule_GetDict(obj), name, place)) {
        return value;
    }
    Ref value = module_attr(obj, name);
    if (value) {
        // The namespace is asked for again: a module __getattr__ may have run.
        learn_place(PyModule_GetDict(obj), name, value.get(), place);
    }
    return value;
}

// The index, counted from the end when negative, if it lies inside `size`; else -1.
static Py_ssize_t position_in(Py_ssize_t index, Py_ssize_t size) noexcept {
    const Py_ssize_t position = index < 0 ? index + size : index;
    return position >= 0 && position < size ? position : -1;
}

Ref get_item_at(PyObject* obj, Py_ssize_t index) noexcept {
    const bool is_list = PyList_CheckExact(obj);
    if (is_list || PyTuple_CheckExact(obj)) {
        const Py_ssize_t position = position_in(index, Py_SIZE(obj));
        if (position >= 0) {
            return Ref::borrow(is_list ? PyList_GET_ITEM(obj, position)
                                       : PyTuple_GET_ITEM(obj, position));
        }
        // Out of range: general subscription raises the interpreter's own IndexError.
    } else {
        PySequenceMethods* sequence = Py_TYPE(obj)->tp_as_sequence;
        if (sequence && sequence->sq_item) {
            return Ref::steal(PySequence_GetItem(obj, index));
        }
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) {
        return {};
    }
    return Ref::steal(PyObject_GetItem(obj, key.get()));
}

}  // namespace folivo
