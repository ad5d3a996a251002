// chart_recipe: a recipe's figure saved as a new PNG file and rendered.

#include "store_methods.hpp"

namespace folivo {

// "chart_recipe_" + format(uuid.uuid4(), "") + ".png"
static Ref chart_file_name(StoreFunction& function) noexcept {
    const StoreNames& names = process_state.names;
    // Each step returns an empty Ref on failure, leaving the Python exception set for the caller.
    Ref uuid = store_global(function, StoreGlobal::uuid, names.uuid);
    if (!uuid) return {};
    Ref uuid4 = store_module_attr(function, uuid.get(), StoreAttr::uuid4, names.uuid4);
    if (!uuid4) return {};
    Ref value = Ref::steal(PyObject_CallNoArgs(uuid4.get()));
    if (!value) return {};
    Ref text = Ref::steal(PyObject_Format(value.get(), names.empty));
    if (!text) return {};
    Ref front = Ref::steal(PyUnicode_Concat(names.chart_name_prefix, text.get()));
    if (!front) return {};
    return Ref::steal(PyUnicode_Concat(front.get(), names.chart_name_suffix));
}

PyObject* store_chart_recipe(StoreFunction& function, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    const StoreNames& names = process_state.names;
    // The recipe runs first, and nothing else is looked up if it fails.
    Ref figure = run_recipe_by_name_of(self, args[1]);
    if (!figure) return nullptr;

    // os.path.join is looked up before its arguments are made.
    Ref os = store_global(function, StoreGlobal::os, names.os);
    if (!os) return nullptr;
    Ref os_path = store_module_attr(function, os.get(), StoreAttr::path, names.path);
    if (!os_path) return nullptr;
    Ref join = store_module_attr(function, os_path.get(), StoreAttr::join, names.join);
    if (!join) return nullptr;
    // The directory is read as self.config.images_dir on every call.
    Ref config = get_attr(self, names.config);
    if (!config) return nullptr;
    Ref images_dir = get_attr(config.get(), names.images_dir);
    if (!images_dir) return nullptr;
    Ref file_name = chart_file_name(function);
    if (!file_name) return nullptr;
    PyObject* join_args[] = {images_dir.get(), file_name.get()};
    // The call passes two positional arguments and no keywords, giving images_dir joined with the
    // new file name.
    Ref chart_path = Ref::steal(PyObject_Vectorcall(join.get(), join_args, 2, nullptr));
    if (!chart_path) return nullptr;

    // savefig receives the joined path as its only positional argument.
    Ref saved = Ref::steal(PyObject_CallMethodOneArg(figure.get(), names.savefig, chart_path.get()));
    if (!saved) return nullptr;
    // Closed only once saved: a figure that failed to save stays open.
    Ref plt = store_global(function, StoreGlobal::plt, names.plt);
    if (!plt) return nullptr;
    Ref close = store_module_attr(function, plt.get(), StoreAttr::close, names.close);
    if (!close) return nullptr;
    Ref closed = Ref::steal(PyObject_CallOneArg(close.get(), figure.get()));
    if (!closed) return nullptr;

    // self._get_existing_plot_dict(chart_path, desc=""); the spare slot in
    // front lets the callee borrow it, as the offset flag allows.
    PyObject* lookup_args[] = {nullptr, self, chart_path.get(), names.empty};
    // The count 2 covers self and chart_path. The value after them is passed as the keyword that
    // desc_kwnames names.
    Ref lookup = Ref::steal(PyObject_VectorcallMethod(names.get_existing_plot_dict,
                                                      lookup_args + 1,
                                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                      names.desc_kwnames));
    if (!lookup) return nullptr;
    // The method returns a (dict, bool) tuple. Item 0 is the info dict, and its rendered image
    // entry is returned as a new reference.
    Ref info = get_item_at(lookup.get(), 0);
    if (!info) return nullptr;
    return PyObject_GetItem(info.get(), names.rendered_image);
}

}  // namespace folivo
