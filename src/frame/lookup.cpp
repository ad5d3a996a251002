#include "lookup.hpp"

#include <cstdint>

namespace folivo {

static const char name_error_format[] = "name '%U' is not defined";

// dict[key] as a new reference: empty with no exception when the key is
// missing. The reference is taken before anything else can run, since the
// next call into Python may drop the dict's own.
static Ref dict_get(PyObject* dict, PyObject* key) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    PyDict_GetItemRef(dict, key, &value);
    return Ref::steal(value);
#else
    return Ref::borrow(PyDict_GetItemWithError(dict, key));
#endif
}

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// One remembered lookup: `dict` held `value` under `key` when it was last
// asked, and has not changed since. All three are borrowed: the watcher
// forgets the entry before the dict changes or goes away, so the dict's own
// references keep them alive for as long as the entry exists.
struct Remembered {
    PyObject* dict;
    PyObject* key;
    PyObject* value;
};

constexpr size_t remembered_count = 64;
Remembered remembered[remembered_count];
int watcher_id = -1;  // this interpreter's dict watcher, once registered

Remembered& remembered_slot(PyObject* dict, PyObject* key) noexcept {
    const uintptr_t mixed =
        reinterpret_cast<uintptr_t>(dict) ^ (reinterpret_cast<uintptr_t>(key) >> 4);
    return remembered[(mixed >> 4) % remembered_count];
}

// Called by the interpreter before a watched dict changes or is freed. It runs
// no Python code and cannot fail.
int forget_dict(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    for (Remembered& entry : remembered) {
        if (entry.dict == dict) {
            entry = {};
        }
    }
    return 0;
}

}  // namespace

// dict_get, answered from what is remembered while the dict is unchanged.
static Ref namespace_get(PyObject* dict, PyObject* key) noexcept {
    if (watcher_id < 0 || !PyDict_CheckExact(dict)) {
        return dict_get(dict, key);
    }
    Remembered& entry = remembered_slot(dict, key);
    if (entry.dict == dict && entry.key == key) {
        return Ref::borrow(entry.value);
    }
    Ref value = dict_get(dict, key);
    // Nothing has run Python code since the dict gave the value: it holds it now.
    if (value && PyDict_Watch(watcher_id, dict) == 0) {
        entry = {dict, key, value.get()};
    }
    return value;
}

int remember_namespace_lookups() noexcept {
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(forget_dict);
    }
    return watcher_id < 0 ? -1 : 0;
}

void forget_namespace_lookups() noexcept {
    watcher_id = -1;
    for (Remembered& entry : remembered) {
        entry = {};
    }
}

#else

static Ref namespace_get(PyObject* dict, PyObject* key) noexcept {
    return dict_get(dict, key);
}

int remember_namespace_lookups() noexcept {
    return 0;
}

void forget_namespace_lookups() noexcept {}

#endif

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    Ref value = namespace_get(globals, name);
    if (value || PyErr_Occurred()) {
        return value;
    }
    value = Ref::steal(PyObject_GetAttr(builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, name_error_format, name);
    }
    return value;
}

Ref module_attr(PyObject* obj, PyObject* name) noexcept {
    if (PyModule_CheckExact(obj)) {
        Ref value = namespace_get(PyModule_GetDict(obj), name);
        if (value || PyErr_Occurred()) {
            return value;
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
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
