#include "store_function.hpp"

#include <cstddef>

#include <structmember.h>

#include "../frame/traceback_entry.hpp"
#include "argument_binding.hpp"
#include "c_stack.hpp"

namespace folivo {

static const char source_file[] = "varn_folivo/utils/recipes";
static const char stack_exhausted_message[] =
    "maximum recursion depth exceeded while calling a Python object";
static const int traceback_line = 1;

static StoreFunction& as_function(PyObject* obj) noexcept {
    return *reinterpret_cast<StoreFunction*>(obj);
}

// The traceback entry of an exception leaving the method.
static void add_method_entry(const StoreFunction& function) noexcept {
    add_traceback_entry(function.spec->traceback_name, source_file, traceback_line,
                        function.globals);
}

// Binds keywords, defaults or a wrong count of arguments, then runs the body.
// Kept out of line so that its argument array does not weigh on the stack
// of every call, nested ones above all.
[[gnu::noinline]] static PyObject* bind_and_run(StoreFunction& function, PyObject* const* args,
                                                Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[max_parameters];
    if (bind_arguments(function.signature, args, nargs, kwnames, bound) < 0) {
        return nullptr;
    }
    return function.spec->body(function, bound);
}

// Every entry into a method passes here, checks the C stack and counts
// against the recursion limit: a recipe that leads straight back to the store
// (a functools.partial of a store method, say) makes a C recursion that runs
// no Python frame, and this is where that loop meets RecursionError.
static PyObject* store_function_vectorcall(PyObject* callable, PyObject* const* args,
                                           size_t nargsf, PyObject* kwnames) noexcept {
    StoreFunction& function = as_function(callable);
    if (c_stack_short()) {
        PyErr_SetString(PyExc_RecursionError, stack_exhausted_message);
        add_method_entry(function);
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        add_method_entry(function);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Every parameter given by position, the common case: nothing to bind.
    PyObject* result = !kwnames && nargs == function.signature.parameter_count
                           ? function.spec->body(function, args)
                           : bind_and_run(function, args, nargs, kwnames);
    Py_LeaveRecursiveCall();
    if (!result) {
        add_method_entry(function);
    }
    return result;
}

// Through an instance a bound method, through the class (or None) the function itself.
static PyObject* store_function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// No tp_clear: the only reference that can close a cycle is `globals`, and
// the module namespace's own clearing breaks it; so a function's fields stay
// set for its whole life, even for a finaliser that calls it during a collection.
static int store_function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    StoreFunction& function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function.signature.defaults);
    Py_VISIT(function.globals);
    Py_VISIT(function.builtins);
    return 0;
}

static void store_function_dealloc(PyObject* self) noexcept {
    StoreFunction& function = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(function.name);
    Py_CLEAR(function.qualname);
    Py_CLEAR(function.module_name);
    Py_CLEAR(function.doc);
    Py_CLEAR(function.signature.defaults);
    for (PyObject*& parameter : function.signature.parameter_names) {
        Py_CLEAR(parameter);
    }
    Py_CLEAR(function.globals);
    Py_CLEAR(function.builtins);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

static PyObject* store_function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self).qualname, self);
}

static PyObject* store_function_get_text_signature(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(as_function(self).spec->text_signature);
}

// Pickled by reference, like a Python function: module and qualified name.
static PyObject* store_function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self).qualname);
}

static PyMemberDef store_function_members[] = {
    {"__name__", T_OBJECT, offsetof(StoreFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(StoreFunction, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(StoreFunction, module_name), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(StoreFunction, doc), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(StoreFunction, signature.defaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(StoreFunction, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(StoreFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyGetSetDef store_function_getset[] = {
    {"__text_signature__", store_function_get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef store_function_methods[] = {
    {"__reduce__", store_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot store_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(store_function_descr_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(store_function_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(store_function_repr)},
    {Py_tp_members, store_function_members},
    {Py_tp_getset, store_function_getset},
    {Py_tp_methods, store_function_methods},
    {0, nullptr},
};

static PyType_Spec store_function_spec = {
    "varn_folivo.utils.recipes.store_function",
    sizeof(StoreFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    store_function_slots,
};

PyTypeObject* make_store_function_type() noexcept {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&store_function_spec));
}

// The spec's defaults as a tuple into `defaults`: 1 when made, 0 when the
// spec has none, -1 with an exception.
static int make_defaults(const MethodSpec& spec, Ref& defaults) noexcept {
    const int count = spec.parameter_count - spec.required_count;
    if (count == 0) {
        return 0;
    }
    defaults = Ref::steal(PyTuple_New(count));
    if (!defaults) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        PyObject* value = PyLong_FromLong(spec.defaults[i]);
        if (!value) {
            return -1;
        }
        PyTuple_SET_ITEM(defaults.get(), i, value);
    }
    return 1;
}

Ref make_store_function(PyTypeObject* type, const MethodSpec& spec, PyObject* qualname_prefix,
                        PyObject* module_name, PyObject* globals, PyObject* builtins) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name) {
        return {};
    }
    Ref qualname = Ref::steal(PyUnicode_Concat(qualname_prefix, name.get()));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref();
    if (!qualname || (spec.doc && !doc)) {
        return {};
    }
    Ref defaults;
    if (make_defaults(spec, defaults) < 0) {
        return {};
    }
    Ref parameters[max_parameters];
    for (int i = 0; i < spec.parameter_count; ++i) {
        parameters[i] = Ref::steal(PyUnicode_InternFromString(spec.parameters[i]));
        if (!parameters[i]) {
            return {};
        }
    }
    StoreFunction* function = PyObject_GC_New(StoreFunction, type);
    if (!function) {
        return {};
    }
    function->vectorcall = store_function_vectorcall;
    function->spec = &spec;
    Signature& signature = function->signature;
    signature.name = spec.name;
    signature.parameter_count = spec.parameter_count;
    signature.required_count = spec.required_count;
    for (int i = 0; i < max_parameters; ++i) {
        signature.parameter_names[i] = parameters[i].release();
    }
    signature.defaults = defaults.release();
    for (RememberedPlace& place : function->places) {
        place = RememberedPlace{};
    }
    for (RememberedPlace& place : function->attr_places) {
        place = RememberedPlace{};
    }
    function->name = name.release();
    function->qualname = qualname.release();
    function->module_name = Py_NewRef(module_name);
    function->doc = doc.release();
    function->globals = Py_NewRef(globals);
    function->builtins = Py_NewRef(builtins);
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

}  // namespace folivo
