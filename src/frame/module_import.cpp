/*
 * Resolves a module through the interpreter's own import at level 0, giving back an empty Ref when
 * the name, the locals dict or the empty tuple cannot be made.
 */
#include "module_import.hpp"

namespace folivo {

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

}  // namespace folivo
