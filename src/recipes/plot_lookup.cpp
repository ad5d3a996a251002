// _get_existing_plot_dict: an image path turned into the plot info dict.

#include "store_methods.hpp"

namespace folivo {

// os.path.<name>(path): `os` and `os.path` are looked up afresh for each use.
static Ref call_os_path(StoreFunction& function, StoreAttr which, PyObject* name,
                        PyObject* path) noexcept {
    // Any failed lookup returns an empty Ref with the exception set.
    Ref os = store_global(function, StoreGlobal::os, process_state.names.os);
    if (!os) return {};
    Ref os_path = store_module_attr(function, os.get(), StoreAttr::path, process_state.names.path);
    if (!os_path) return {};
    Ref callable = store_module_attr(function, os_path.get(), which, name);
    if (!callable) return {};
    return Ref::steal(PyObject_CallOneArg(callable.get(), path));
}

// The truth of os.path.<name>(path): 1, 0, or -1 with an exception.
static int test_os_path(StoreFunction& function, StoreAttr which, PyObject* name,
                        PyObject* path) noexcept {
    Ref result = call_os_path(function, which, name, path);
    // A failed call gives -1 without testing truth, and PyObject_IsTrue may itself return -1.
    return result ? PyObject_IsTrue(result.get()) : -1;
}

PyObject* store_get_existing_plot_dict(StoreFunction& function, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* desc = args[2];
    PyObject* width = args[3];
    const StoreNames& names = process_state.names;

    // A relative path is made absolute; an absolute one is kept exactly as given.
    Ref path = Ref::borrow(args[1]);
    const int is_absolute = test_os_path(function, StoreAttr::isabs, names.isabs, path.get());
    if (is_absolute < 0) return nullptr;
    if (!is_absolute) {
        path = call_os_path(function, StoreAttr::abspath, names.abspath, path.get());
        if (!path) return nullptr;
    }

    // The placeholder is stored before existence is tested, so a missing file still yields a dict
    // with all three keys.
    Ref info = Ref::steal(PyDict_New());
    if (!info || PyDict_SetItem(info.get(), names.desc, desc) < 0 ||
        PyDict_SetItem(info.get(), names.absolute_path, path.get()) < 0 ||
        PyDict_SetItem(info.get(), names.rendered_image, names.image_placeholder) < 0) {
        return nullptr;
    }

    const int exists = test_os_path(function, StoreAttr::exists, names.exists, path.get());
    if (exists < 0) return nullptr;
    // Only an existing file is rendered. Its image replaces the placeholder under the same key.
    if (exists) {
        Ref render = store_global(function, StoreGlobal::image_path_to_template_var, names.image_path_to_template_var);
        if (!render) return nullptr;
        Ref config = get_attr(self, names.config);
        if (!config) return nullptr;
        // width is the caller's value, or the table's default of 180.
        PyObject* render_args[] = {path.get(), config.get(), width};
        Ref image = Ref::steal(PyObject_Vectorcall(render.get(), render_args, 3, nullptr));
        if (!image || PyDict_SetItem(info.get(), names.rendered_image, image.get()) < 0) {
            return nullptr;
        }
    }
    // After release the tuple owns the dict. The second item repeats the exists result.
    PyObject* result = PyTuple_New(2);
    if (!result) return nullptr;
    PyTuple_SET_ITEM(result, 0, info.release());
    PyTuple_SET_ITEM(result, 1, Py_NewRef(exists ? Py_True : Py_False));
    return result;
}

}  // namespace folivo
