/*
 * Carries out a module body's steps as its Python code would: level-0 imports through the
 * interpreter's import machinery, from-imports by attribute lookup, and namespace bindings that
 * pass on the failure of the step that made their value.
 */
#include "module_body.hpp"

namespace folivo {

static const char cannot_import_format[] = "cannot import name %S";

Ref import_module(PyObject* globals, const char* name, PyObject* fromlist) noexcept {
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    Ref locals = Ref::steal(PyDict_New());
    Ref no_names = fromlist ? Ref() : Ref::steal(PyTuple_New(0));
    if (!module_name || !locals || (!fromlist && !no_names)) {
        return {};
    }
    return Ref::steal(PyImport_ImportModuleLevelObject(
        module_name.get(), globals, locals.get(), fromlist ? fromlist : no_names.get(), 0));
}

Ref import_from(PyObject* module, PyObject* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, cannot_import_format, name);
    }
    return value;
}

int bind_global(PyObject* globals, PyObject* name, const Ref& value) noexcept {
    // An empty value already carries the failed step's exception, so -1 is returned without
    // setting another.
    return value ? PyDict_SetItem(globals, name, value.get()) : -1;
}

int bind_global(PyObject* globals, const char* name, const Ref& value) noexcept {
    return value ? PyDict_SetItemString(globals, name, value.get()) : -1;
}

}  // namespace folivo
