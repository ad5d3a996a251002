#include "module_attribute.hpp"

namespace folivo {

Ref get_module_attr(PyObject* obj, PyObject* name, DictCache* cache) noexcept {
    if (PyModule_CheckExact(obj)) {
        // The module type is immutable and has no attribute of this name, so
        // the namespace decides, as in the module type's own lookup.
        Ref value = cached_lookup(PyModule_GetDict(obj), name, cache);
        if (value || PyErr_Occurred()) {
            return value;
        }
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

}  // namespace folivo
