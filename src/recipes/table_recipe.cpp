// table_recipe: a recipe's result handed to the host's format_table.

#include "store_methods.hpp"

namespace folivo {

// format(name) after the fixed prefix: what "custom_recipe_table_{}".format(name)
// gives, braces in the name included, without parsing a format string per call.
static Ref table_name_for(PyObject* name) noexcept {
    Ref formatted = Ref::steal(PyObject_Format(name, process_state.names.empty));
    if (!formatted) return {};
    return Ref::steal(PyUnicode_Concat(process_state.names.table_name_prefix, formatted.get()));
}

PyObject* store_table_recipe(StoreFunction& function, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* name = args[1];
    const StoreNames& names = process_state.names;
    Ref table = run_recipe_by_name_of(self, name);
    if (!table) return nullptr;
    Ref format_table = store_global(function, StoreGlobal::format_table, names.format_table);
    if (!format_table) return nullptr;
    Ref config = get_attr(self, names.config);
    if (!config) return nullptr;
    Ref table_name = table_name_for(name);
    if (!table_name) return nullptr;
    PyObject* call_args[] = {table.get(), config.get(), table_name.get()};
    return PyObject_Vectorcall(format_table.get(), call_args, 2, names.table_name_kwnames);
}

}  // namespace folivo
