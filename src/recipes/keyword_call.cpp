#include "keyword_call.hpp"

#include <cstdint>
#include <utility>

namespace folivo {

namespace {

// Keyword dicts of registries are small: up to this many keywords are passed
// from the C stack, without an allocation.
constexpr Py_ssize_t stack_keywords = 8;

PyObject*& remembered_slot(KeywordNames& remembered, PyObject* kwargs) noexcept {
    const uintptr_t address = reinterpret_cast<uintptr_t>(kwargs);
    return remembered.tuples[(address >> 4) % KeywordNames::slot_count];
}

// Takes new references to the dict's values into `values` while its keys are,
// in order, the items of `names`. False, holding nothing, when they are not.
// Runs no Python code, so the dict cannot change meanwhile.
bool take_values(PyObject* kwargs, PyObject* names, PyObject** values) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    if (PyDict_GET_SIZE(kwargs) != count) {
        return false;
    }
    Py_ssize_t position = 0, taken = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (taken == count || key != PyTuple_GET_ITEM(names, taken)) {
            break;
        }
        values[taken++] = Py_NewRef(value);
    }
    if (taken == count) {
        return true;
    }
    for (Py_ssize_t i = 0; i < taken; ++i) {
        Py_DECREF(values[i]);
    }
    return false;
}

// A new tuple of the dict's keys, wholly filled, into `names`: 1 when made,
// 0 when a key is not an exact str or the dict's size changed while the
// tuple was made, -1 with an exception.
[[gnu::noinline]] int make_keyword_names(PyObject* kwargs, Py_ssize_t count, Ref& names) noexcept {
    Ref made = Ref::steal(PyTuple_New(count));
    if (!made) {
        return -1;
    }
    // Making the tuple may have run a collection, and a finaliser may have
    // changed the dict: the size is read again now, after which nothing runs
    // Python code until the tuple is full.
    if (PyDict_GET_SIZE(kwargs) != count) {
        return 0;
    }
    Py_ssize_t position = 0, filled = 0;
    PyObject *key, *value;
    while (filled < count && PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return 0;  // freed here, unseen: a tuple's deallocation allows its empty slots
        }
        PyTuple_SET_ITEM(made.get(), filled++, Py_NewRef(key));
    }
    if (filled != count) {
        return 0;  // never a tuple with empty slots
    }
    names = std::move(made);
    return 1;
}

}  // namespace

int call_with_dict_keywords(KeywordNames& remembered, PyObject* callable, PyObject* kwargs,
                            Ref& result) noexcept {
    const Py_ssize_t count = PyDict_GET_SIZE(kwargs);
    if (count > stack_keywords || !PyVectorcall_Function(callable)) {
        return 0;
    }
    // Slot 0 is spare, so that a bound-method callable may put its `self` there.
    PyObject* stack[1 + stack_keywords];
    PyObject*& slot = remembered_slot(remembered, kwargs);
    Ref names = Ref::borrow(slot);
    if (!names || !take_values(kwargs, names.get(), stack + 1)) {
        const int made = make_keyword_names(kwargs, count, names);
        if (made <= 0) {
            return made;
        }
        // Nothing has run Python code since the tuple was filled from the dict.
        if (!take_values(kwargs, names.get(), stack + 1)) {
            return 0;
        }
        PyObject* old = slot;
        slot = Py_NewRef(names.get());
        Py_XDECREF(old);  // a tuple of str: releasing it runs no Python code
    }
    const Py_ssize_t taken = PyTuple_GET_SIZE(names.get());
    result = Ref::steal(PyObject_Vectorcall(callable, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            taken ? names.get() : nullptr));
    for (Py_ssize_t i = 0; i < taken; ++i) {
        Py_DECREF(stack[1 + i]);
    }
    return result ? 1 : -1;
}

}  // namespace folivo
