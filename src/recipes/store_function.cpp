#include "store_function.hpp"

#include <cstddef>

#include <structmember.h>

#include "../frame/traceback_entry.hpp"
#include "argument_binding.hpp"

namespace folivo {

static const char source_file[] = "varn_folivo/utils/recipes";
static const int traceback_line = 1;

static PyTypeObject store_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

static StoreFunction& as_function(PyObject* obj) noexcept {
    return *reinterpret_cast<StoreFunction*>(obj);
}

bool is_store_function(PyObject* obj) noexcept {
    return Py_IS_TYPE(obj, &store_function_type);
}

// The traceback entry of an exception leaving the method.
static void add_method_entry(const StoreFunction& function) noexcept {
    add_traceback_entry(function.spec->traceback_name, source_file, traceback_line,
                        function.globals);
}

PyObject* call_store_function(StoreFunction& function, PyObject* const* args) noexcept {
    PyObject* result = function.spec->body(function, args);
    if (!result) {
        add_method_entry(function);
    }
    return result;
}

// Binds the arguments and runs the body. A method or recipe that leads
// straight back to the store (a functools.partial of a store method, say)
// makes a C recursion that runs no Python frame on the way; every such loop
// passes the vectorcall below, so there it meets the recursion limit.
static PyObject* bind_and_call(StoreFunction& function, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    const MethodSpec& spec = *function.spec;
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
        // Positional arguments only, the common case: no names to match.
        if (nargs == spec.parameter_count) {
            return call_store_function(function, args);
        }
        if (nargs >= spec.required_count && nargs < spec.parameter_count) {
            PyObject* bound[max_parameters];
            for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
                bound[i] = i < nargs ? args[i]
                                     : PyTuple_GET_ITEM(function.defaults, i - spec.required_count);
            }
            return call_store_function(function, bound);
        }
    }
    PyObject* bound[max_parameters];
    if (bind_arguments(function, args, nargs, kwnames, bound) < 0) {
        add_method_entry(function);
        return nullptr;
    }
    return call_store_function(function, bound);
}

static PyObject* store_function_vectorcall(PyObject* callable, PyObject* const* args,
                                           size_t nargsf, PyObject* kwnames) noexcept {
    StoreFunction& function = as_function(callable);
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        add_method_entry(function);
        return nullptr;
    }
    PyObject* result = bind_and_call(function, args, PyVectorcall_NARGS(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Through an instance a bound method, through the class (or None) the function itself.
static PyObject* store_function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

static int store_function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    StoreFunction& function = as_function(self);
    Py_VISIT(function.defaults);
    Py_VISIT(function.globals);
    Py_VISIT(function.builtins);
    return 0;
}

static int store_function_clear(PyObject* self) noexcept {
    StoreFunction& function = as_function(self);
    Py_CLEAR(function.defaults);
    Py_CLEAR(function.globals);
    Py_CLEAR(function.builtins);
    return 0;
}

static void store_function_dealloc(PyObject* self) noexcept {
    StoreFunction& function = as_function(self);
    PyObject_GC_UnTrack(self);
    store_function_clear(self);
    Py_CLEAR(function.name);
    Py_CLEAR(function.qualname);
    Py_CLEAR(function.module_name);
    Py_CLEAR(function.doc);
    for (PyObject*& parameter : function.parameter_names) {
        Py_CLEAR(parameter);
    }
    PyObject_GC_Del(self);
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
    {"__defaults__", T_OBJECT, offsetof(StoreFunction, defaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(StoreFunction, globals), READONLY, nullptr},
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

int ready_store_function_type() noexcept {
    PyTypeObject& type = store_function_type;
    if (type.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    type.tp_name = "varn_folivo.utils.recipes.store_function";
    type.tp_basicsize = sizeof(StoreFunction);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_vectorcall_offset = offsetof(StoreFunction, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = store_function_descr_get;
    type.tp_dealloc = store_function_dealloc;
    type.tp_traverse = store_function_traverse;
    type.tp_clear = store_function_clear;
    type.tp_repr = store_function_repr;
    type.tp_members = store_function_members;
    type.tp_getset = store_function_getset;
    type.tp_methods = store_function_methods;
    return PyType_Ready(&type);
}

Ref make_store_function(const MethodSpec& spec, PyObject* qualname_prefix, PyObject* module_name,
                        PyObject* defaults, PyObject* globals, PyObject* builtins) noexcept {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name) {
        return {};
    }
    Ref qualname = Ref::steal(PyUnicode_Concat(qualname_prefix, name.get()));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref();
    if (!qualname || (spec.doc && !doc)) {
        return {};
    }
    Ref parameters[max_parameters];
    for (int i = 0; i < spec.parameter_count; ++i) {
        parameters[i] = Ref::steal(PyUnicode_InternFromString(spec.parameters[i]));
        if (!parameters[i]) {
            return {};
        }
    }
    StoreFunction* function = PyObject_GC_New(StoreFunction, &store_function_type);
    if (!function) {
        return {};
    }
    function->vectorcall = store_function_vectorcall;
    function->spec = &spec;
    function->name = name.release();
    function->qualname = qualname.release();
    function->module_name = Py_NewRef(module_name);
    function->doc = doc.release();
    function->defaults = Py_XNewRef(defaults);
    function->globals = Py_NewRef(globals);
    function->builtins = Py_NewRef(builtins);
    for (int i = 0; i < max_parameters; ++i) {
        function->parameter_names[i] = parameters[i].release();
    }
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

}  // namespace folivo
