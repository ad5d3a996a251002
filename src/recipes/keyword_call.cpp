#include "keyword_call.hpp"

#include "../frame/dict_cache.hpp"

namespace folivo {

namespace {

// Keyword dicts of registries are small: up to this many keywords are passed
// from the C stack, without an allocation.
constexpr Py_ssize_t stack_keywords = 8;

#if FOLIVO_DICT_VERSIONS
// The keyword-name tuples of recently called keyword dicts, by dict version.
// A version number names one state of one dict for the life of the process,
// so a tuple made for it fits that dict as long as its version is unchanged.
constexpr size_t cached_dicts = 32;

struct NamesEntry {
    uint64_t version = 0;
    PyObject* names = nullptr;  // owned
};

NamesEntry names_cache[cached_dicts];

NamesEntry& cache_entry(uint64_t version) noexcept {
    return names_cache[version % cached_dicts];
}
#endif

// A tuple of the dict's keys, or nullptr (with an exception only if one was
// raised) when a key is not an exact str.
PyObject* make_keyword_names(PyObject* kwargs, Py_ssize_t count) noexcept {
    Ref names = Ref::steal(PyTuple_New(count));
    if (!names) {
        return nullptr;
    }
    Py_ssize_t position = 0, filled = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return nullptr;  // the rest of the tuple is NULL, which its deallocation allows
        }
        PyTuple_SET_ITEM(names.get(), filled++, Py_NewRef(key));
    }
    return names.release();
}

Ref keyword_names(PyObject* kwargs, Py_ssize_t count) noexcept {
#if FOLIVO_DICT_VERSIONS
    const uint64_t version = dict_version(kwargs);
    NamesEntry& entry = cache_entry(version);
    if (entry.version == version && entry.names) {
        return Ref::borrow(entry.names);
    }
    Ref names = Ref::steal(make_keyword_names(kwargs, count));
    if (names) {
        PyObject* old = entry.names;
        entry.version = version;
        entry.names = Py_NewRef(names.get());
        Py_XDECREF(old);  // a tuple of str: releasing it runs no Python code
    }
    return names;
#else
    return Ref::steal(make_keyword_names(kwargs, count));
#endif
}

}  // namespace

PyObject* call_with_dict_keywords(PyObject* callable, PyObject* kwargs) noexcept {
    const Py_ssize_t count = PyDict_GET_SIZE(kwargs);
    if (count > stack_keywords || !PyVectorcall_Function(callable)) {
        return nullptr;
    }
    Ref names = keyword_names(kwargs, count);
    if (!names) {
        return nullptr;
    }
    // Making the names may have run a collection, and a finaliser may have
    // changed the dict since: the values are taken only while their keys are
    // the very keys of the names, and otherwise the caller copies the dict.
    // Slot 0 is spare, so that a bound-method callable may put its `self` there.
    PyObject* stack[1 + stack_keywords];
    Py_ssize_t position = 0, filled = 0;
    PyObject *key, *value;
    bool matches = PyDict_GET_SIZE(kwargs) == count;
    while (matches && PyDict_Next(kwargs, &position, &key, &value)) {
        matches = filled < count && key == PyTuple_GET_ITEM(names.get(), filled);
        if (matches) {
            stack[1 + filled++] = Py_NewRef(value);
        }
    }
    PyObject* result = nullptr;
    if (matches && filled == count) {
        result =
            PyObject_Vectorcall(callable, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.get());
    }
    for (Py_ssize_t i = 0; i < filled; ++i) {
        Py_DECREF(stack[1 + i]);
    }
    return result;
}

}  // namespace folivo
