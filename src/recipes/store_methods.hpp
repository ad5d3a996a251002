// The bodies of RecipesStore's seven methods, and what they share.
//
// Each body runs one fixed sequence of Python-level steps: attributes are
// looked up at the moment of use, module globals resolved at each use, and
// whatever a step raises ends the method unchanged.
#pragma once

#include "../frame/lookup.hpp"
#include "process_state.hpp"
#include "store_function.hpp"

namespace folivo {

PyObject* store_init(StoreFunction& function, PyObject* const* args) noexcept;
PyObject* store_is_docx(StoreFunction& function, PyObject* const* args) noexcept;
PyObject* store_run_recipe_by_name(StoreFunction& function, PyObject* const* args) noexcept;
PyObject* store_text_recipe(StoreFunction& function, PyObject* const* args) noexcept;
PyObject* store_table_recipe(StoreFunction& function, PyObject* const* args) noexcept;
PyObject* store_chart_recipe(StoreFunction& function, PyObject* const* args) noexcept;
PyObject* store_get_existing_plot_dict(StoreFunction& function, PyObject* const* args) noexcept;

inline Ref get_attr(PyObject* obj, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

/// A module global of the store's module, resolved now (read from the
/// entry where the function last found it, while that entry holds its name).
inline Ref store_global(StoreFunction& function, StoreGlobal which, PyObject* name) noexcept {
    return lookup_global(function.globals, function.builtins, name,
                         function.places[static_cast<int>(which)]);
}

/// An attribute of a module the methods use (os.path, os.path.join, ...),
/// read now, from the entry where the function last found it while that
/// entry holds its name.
inline Ref store_module_attr(StoreFunction& function, PyObject* module, StoreAttr which,
                             PyObject* name) noexcept {
    return module_attr(module, name, function.attr_places[static_cast<int>(which)]);
}

/// `self._run_recipe_by_name(name)`: looked up on `self` now, and called as
/// Python's method call does it, without a bound method in between.
inline Ref run_recipe_by_name_of(PyObject* self, PyObject* name) noexcept {
    // The spare slot in front lets the callee borrow it, as the offset flag allows.
    PyObject* call_args[] = {nullptr, self, name};
    PyObject* method = process_state.names.run_recipe_by_name;
    return Ref::steal(PyObject_VectorcallMethod(method, call_args + 1,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace folivo
