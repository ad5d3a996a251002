// varn_folivo.utils.recipes: the RecipesStore that templates reach as `recipes`.
//
// The module body imports what the store uses, binds it as module globals
// (where the methods look it up at every call, so it can be rebound), and
// makes the class by calling `type`, as a class statement would.

#include <initializer_list>

#include "../frame/module_body.hpp"
#include "../frame/module_frame.hpp"
#include "method_table.hpp"
#include "process_state.hpp"

#if defined(Py_GIL_DISABLED)
#error "the store keeps process-wide state that only the GIL protects"
#endif

namespace folivo {

// Has static storage, so each pointer in it starts null; make_store_class and make_store_names
// test for that null to make each piece only once.
ProcessState process_state;

}  // namespace folivo

namespace {

using folivo::bind_global;
using folivo::import_from;
using folivo::import_module;
using folivo::Ref;

const char module_name[] = "varn_folivo.utils.recipes";

// Builds a tuple holding a new reference to each item, in order; PyTuple_SET_ITEM stores each item
// as given, so none may be null.
Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return {};
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
    }
    return tuple;
}

// Binds os, uuid, plt, OutputType, image_path_to_template_var and format_table as module globals,
// in that order, returning -1 at the first step that fails.
int import_dependencies(PyObject* globals) {
    const folivo::StoreNames& names = folivo::process_state.names;
    Ref everything = Ref::steal(PyUnicode_InternFromString("*"));
    if (!everything) {
        return -1;
    }
    if (bind_global(globals, names.os, import_module(globals, "os")) < 0 ||
        bind_global(globals, names.uuid, import_module(globals, "uuid")) < 0) {
        return -1;
    }
    // A non-empty fromlist makes the import return matplotlib.pyplot itself rather than the
    // top-level matplotlib package.
    Ref leaf = tuple_of({everything.get()});
    if (!leaf ||
        bind_global(globals, names.plt, import_module(globals, "matplotlib.pyplot", leaf.get())) < 0) {
        return -1;
    }

    // As with pyplot, naming OutputType in the fromlist makes the import return the enums module
    // itself, and import_from then reads the name from it.
    Ref enums_names = tuple_of({names.OutputType});
    if (!enums_names) return -1;
    Ref enums = import_module(globals, "varn_folivo.base.enums", enums_names.get());
    if (!enums || bind_global(globals, names.OutputType, import_from(enums.get(), names.OutputType)) < 0) {
        return -1;
    }

    Ref utils_names = tuple_of({names.image_path_to_template_var, names.format_table});
    if (!utils_names) return -1;
    Ref utils = import_module(globals, "varn_folivo.utils.utils", utils_names.get());
    if (!utils) return -1;
    if (bind_global(globals, names.image_path_to_template_var,
                    import_from(utils.get(), names.image_path_to_template_var)) < 0) {
        return -1;
    }
    return bind_global(globals, names.format_table, import_from(utils.get(), names.format_table));
}

// type("RecipesStore", (), {__module__, __qualname__, the seven methods})
Ref make_store_class(PyObject* globals, PyObject* builtins) {
    // The function type is stored in process_state, so it is made at the first import and reused
    // after that until the state is forgotten.
    PyTypeObject*& function_type = folivo::process_state.function_type;
    if (!function_type && !(function_type = folivo::make_store_function_type())) {
        return {};
    }
    Ref class_name = Ref::steal(PyUnicode_InternFromString("RecipesStore"));
    // Each method's __qualname__ is this prefix joined to its name, for example
    // RecipesStore.text_recipe.
    Ref qualname_prefix = Ref::steal(PyUnicode_FromString("RecipesStore."));
    Ref module = Ref::steal(PyUnicode_InternFromString(module_name));
    Ref namespace_ = Ref::steal(PyDict_New());
    // One test covers all four because a Ref that failed to be made owns nothing.
    if (!class_name || !qualname_prefix || !module || !namespace_) {
        return {};
    }
    // These two keys are set as a class statement's body sets them, so the class reports this
    // module and the name RecipesStore.
    if (PyDict_SetItemString(namespace_.get(), "__module__", module.get()) < 0 ||
        PyDict_SetItemString(namespace_.get(), "__qualname__", class_name.get()) < 0) {
        return {};
    }
    // If making or storing any method fails, the class is not made, and the namespace is released
    // together with the methods already in it.
    for (const folivo::MethodSpec& spec : folivo::store_methods) {
        Ref method = folivo::make_store_function(function_type, spec, qualname_prefix.get(),
                                                 module.get(), globals, builtins);
        if (!method || PyDict_SetItemString(namespace_.get(), spec.name, method.get()) < 0) {
            return {};
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return {};
    }
    // Calling type with a name, an empty bases tuple and the namespace makes the class just as a
    // class statement with no bases would.
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   class_name.get(), bases.get(),
                                                   namespace_.get(), nullptr));
}

// The names come first, because import_dependencies and the methods read them from process_state.
int recipes_body(PyObject* globals, PyObject* builtins) {
    if (folivo::make_store_names(folivo::process_state.names) < 0 ||
        import_dependencies(globals) < 0) {
        return -1;
    }
    return bind_global(globals, "RecipesStore", make_store_class(globals, builtins));
}

void forget_process_state() {
    folivo::process_state = {};
}

// Gives module_definition the module's names, the body to run at import, the frame state held in
// process_state and the function that clears that state.
const folivo::ModuleFrame recipes_frame{
    "recipes",
    module_name,
    "varn_folivo/utils/recipes",
    recipes_body,
    &folivo::process_state.frame,
    forget_process_state,
};

}  // namespace

// The module object returned to the import system is the one module_definition builds from
// recipes_frame.
PyMODINIT_FUNC PyInit_recipes(void) {
    return folivo::module_definition<recipes_frame>();
}
