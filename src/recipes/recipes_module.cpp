// varn_folivo.utils.recipes: the RecipesStore that templates reach as `recipes`.
//
// The module body imports what the store uses, binds it as module globals
// (where the methods look it up at every call, so it can be rebound), and
// makes the class by calling `type`, as a class statement would.

#include <initializer_list>

#include "../frame/module_frame.hpp"
#include "../frame/module_import.hpp"
#include "method_table.hpp"
#include "store_names.hpp"

namespace {

using folivo::Ref;

const char module_name[] = "varn_folivo.utils.recipes";
const char cannot_import_format[] = "cannot import name %S";

// `from module import name`: a missing attribute is an ImportError.
Ref import_from(PyObject* module, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, cannot_import_format, name);
    }
    return value;
}

int bind(PyObject* globals, PyObject* name, const Ref& value) {
    return value ? PyDict_SetItem(globals, name, value.get()) : -1;
}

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

int import_dependencies(PyObject* globals) {
    const folivo::StoreNames& names = folivo::store_names;
    using folivo::import_module;
    Ref everything = Ref::steal(PyUnicode_InternFromString("*"));
    if (!everything) {
        return -1;
    }
    if (bind(globals, names.os.name, import_module(globals, "os")) < 0 ||
        bind(globals, names.uuid.name, import_module(globals, "uuid")) < 0) {
        return -1;
    }
    Ref leaf = tuple_of({everything.get()});
    if (!leaf || bind(globals, names.plt.name, import_module(globals, "matplotlib.pyplot", leaf.get())) < 0) {
        return -1;
    }

    Ref enums_names = tuple_of({names.OutputType.name});
    if (!enums_names) return -1;
    Ref enums = import_module(globals, "varn_folivo.base.enums", enums_names.get());
    if (!enums || bind(globals, names.OutputType.name, import_from(enums.get(), names.OutputType.name)) < 0) {
        return -1;
    }

    Ref utils_names = tuple_of({names.image_path_to_template_var.name, names.format_table.name});
    if (!utils_names) return -1;
    Ref utils = import_module(globals, "varn_folivo.utils.utils", utils_names.get());
    if (!utils) return -1;
    if (bind(globals, names.image_path_to_template_var.name,
             import_from(utils.get(), names.image_path_to_template_var.name)) < 0) {
        return -1;
    }
    return bind(globals, names.format_table.name, import_from(utils.get(), names.format_table.name));
}

// type("RecipesStore", (), {__module__, __qualname__, the seven methods})
Ref make_store_class(PyObject* globals, PyObject* builtins) {
    if (folivo::ready_store_function_type() < 0) {
        return {};
    }
    Ref class_name = Ref::steal(PyUnicode_InternFromString("RecipesStore"));
    Ref qualname_prefix = Ref::steal(PyUnicode_FromString("RecipesStore."));
    Ref module = Ref::steal(PyUnicode_InternFromString(module_name));
    Ref width = Ref::steal(PyLong_FromLong(folivo::default_plot_width));
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!class_name || !qualname_prefix || !module || !width || !namespace_) {
        return {};
    }
    Ref plot_defaults = tuple_of({width.get()});
    if (!plot_defaults || PyDict_SetItemString(namespace_.get(), "__module__", module.get()) < 0 ||
        PyDict_SetItemString(namespace_.get(), "__qualname__", class_name.get()) < 0) {
        return {};
    }
    for (const folivo::MethodSpec& spec : folivo::store_methods) {
        PyObject* defaults = &spec == &folivo::plot_lookup_method ? plot_defaults.get() : nullptr;
        Ref method = folivo::make_store_function(spec, qualname_prefix.get(), module.get(),
                                                 defaults, globals, builtins);
        if (!method || PyDict_SetItemString(namespace_.get(), spec.name, method.get()) < 0) {
            return {};
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return {};
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   class_name.get(), bases.get(),
                                                   namespace_.get(), nullptr));
}

int recipes_body(PyObject* globals, PyObject* builtins) {
    if (folivo::make_store_names() < 0 || import_dependencies(globals) < 0) {
        return -1;
    }
    Ref store_class = make_store_class(globals, builtins);
    return store_class ? PyDict_SetItemString(globals, "RecipesStore", store_class.get()) : -1;
}

folivo::ModuleFrame recipes_frame{
    "recipes",
    module_name,
    "varn_folivo/utils/recipes",
    recipes_body,
};

}  // namespace

PyMODINIT_FUNC PyInit_recipes(void) {
    return folivo::module_definition<recipes_frame>();
}
