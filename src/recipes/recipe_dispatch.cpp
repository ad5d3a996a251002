// _run_recipe_by_name and text_recipe: running a user's recipe by name.

#include "keyword_call.hpp"
#include "store_methods.hpp"

namespace folivo {

static const char none_kwargs_message[] = "argument after ** must be a mapping, not NoneType";
static const char missing_recipe_format[] = "Couldn't find Folivo recipe '%U'";

// One registry lookup: self.recipes[name][index].
static Ref registry_item(PyObject* self, PyObject* name, Py_ssize_t index) noexcept {
    Ref registry = get_attr(self, process_state.names.recipes);
    if (!registry) return {};
    Ref entry = Ref::steal(PyObject_GetItem(registry.get(), name));
    if (!entry) return {};
    return get_item_at(entry.get(), index);
}

// self.logger.error("Couldn't find Folivo recipe '<name>'")
static int log_missing_recipe(PyObject* self, PyObject* name) noexcept {
    Ref logger = get_attr(self, process_state.names.logger);
    if (!logger) return -1;
    Ref error = get_attr(logger.get(), process_state.names.error);
    if (!error) return -1;
    Ref formatted = Ref::steal(PyObject_Format(name, process_state.names.empty));
    if (!formatted) return -1;
    Ref message = Ref::steal(PyUnicode_FromFormat(missing_recipe_format, formatted.get()));
    if (!message) return -1;
    Ref ignored = Ref::steal(PyObject_CallOneArg(error.get(), message.get()));
    return ignored ? 0 : -1;
}

// recipe(**kwargs), the recipe receiving keyword arguments of its own, so it
// can never change the registry.
[[gnu::noinline]] static PyObject* call_recipe_with_copy(PyObject* recipe,
                                                        PyObject* kwargs) noexcept {
    Ref keywords = PyDict_CheckExact(kwargs)
                       ? Ref::steal(PyDict_Copy(kwargs))
                       : Ref::steal(PyObject_CallOneArg(
                             reinterpret_cast<PyObject*>(&PyDict_Type), kwargs));
    if (!keywords) return nullptr;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    return PyObject_Call(recipe, no_args.get(), keywords.get());
}

// Up to 3.11 the recursion limit that a user sets also bounds the C stack,
// so the call counts against it, as the interpreter's own call of a Python
// object does: with the two store entries of a dispatch, a loop through the
// store then meets RecursionError before it uses more C stack per level than
// the same loop written in Python. From 3.12 on, C calls count against a
// budget of their own, which the store entries already count against; on
// every version the stack check at each store entry ends what no count does.
static PyObject* call_recipe(PyObject* recipe, PyObject* kwargs) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
#endif
    Ref result;
    int called = 0;
    if (PyDict_CheckExact(kwargs)) {
        called = call_with_dict_keywords(process_state.keyword_names, recipe, kwargs, result);
    }
    if (called == 0) {
        result = Ref::steal(call_recipe_with_copy(recipe, kwargs));
    }
#if PY_VERSION_HEX < 0x030C0000
    Py_LeaveRecursiveCall();
#endif
    return result.release();
}

// The registry is looked up twice, once for the callable and once for its
// keyword arguments; the two lookups are separate on purpose.
PyObject* store_run_recipe_by_name(StoreFunction&, PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* name = args[1];
    Ref recipe = registry_item(self, name, 0);
    if (!recipe) return nullptr;
    Ref kwargs = registry_item(self, name, 1);
    if (!kwargs) return nullptr;
    if (recipe.get() == Py_None && log_missing_recipe(self, name) < 0) {
        return nullptr;
    }
    if (kwargs.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, none_kwargs_message);
        return nullptr;
    }
    return call_recipe(recipe.get(), kwargs.get());
}

PyObject* store_text_recipe(StoreFunction&, PyObject* const* args) noexcept {
    return run_recipe_by_name_of(args[0], args[1]).release();
}

}  // namespace folivo
