// __init__ and is_docx: the store's three attributes and the output-type test.

#include "store_methods.hpp"

namespace folivo {

// Assigns in the order recipes, logger, config, not the parameters' order.
PyObject* store_init(StoreFunction&, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    const StoreNames& names = process_state.names;
    if (PyObject_SetAttr(self, names.recipes, args[1]) < 0 ||
        PyObject_SetAttr(self, names.logger, args[3]) < 0 ||
        PyObject_SetAttr(self, names.config, args[2]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The comparison's own result is returned, not converted to bool.
PyObject* store_is_docx(StoreFunction& function, PyObject* const* args) noexcept {
    const StoreNames& names = process_state.names;
    Ref config = get_attr(args[0], names.config);
    if (!config) return nullptr;
    Ref types = get_attr(config.get(), names.current_template_types);
    if (!types) return nullptr;
    Ref current = get_item_at(types.get(), -1);
    if (!current) return nullptr;
    Ref output_type = store_global(function, StoreGlobal::OutputType, names.OutputType);
    if (!output_type) return nullptr;
    Ref doc = get_attr(output_type.get(), names.DOC);
    if (!doc) return nullptr;
    return PyObject_RichCompare(current.get(), doc.get(), Py_EQ);
}

}  // namespace folivo
