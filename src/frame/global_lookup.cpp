/*
 * Resolves a module global by looking in the namespace dict first, through the optional version
 * cache, then in the builtins module as an attribute.
 */
#include "global_lookup.hpp"

namespace folivo {

static const char name_error_format[] = "name '%U' is not defined";

Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name,
                  DictCache* cache) noexcept {
    Ref value = cached_lookup(globals, name, cache);
    // A dict error, such as one raised by a key's __eq__, is returned as it is, without trying
    // builtins.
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

}  // namespace folivo
