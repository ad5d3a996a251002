// The function object type of RecipesStore's methods.
//
// Like a Python function it binds as a method through an instance and is
// itself through the class, and it carries __name__, __qualname__,
// __module__, __doc__, __defaults__ and __globals__. Unlike one, its body is
// native code, reached by vectorcall without a bound method or an argument
// tuple in between.
#pragma once

#include "../frame/lookup.hpp"
#include "argument_binding.hpp"

namespace folivo {

struct StoreFunction;

/// A method body: `args` holds one borrowed reference per parameter, `self`
/// first, after binding and defaults. Returns a new reference, or nullptr
/// with an exception set.
using MethodBody = PyObject* (*)(StoreFunction& function, PyObject* const* args);

/// What a method is: fixed at compile time, one per method.
struct MethodSpec {
    const char* name;             // "text_recipe"
    const char* traceback_name;   // "varn_folivo.utils.recipes.RecipesStore.text_recipe"
    const char* doc;              // raw docstring, or nullptr for None
    const char* text_signature;   // "(self, name)", for inspect.signature
    const char* parameters[max_parameters];
    int parameter_count;
    int required_count;  // the parameters after these take their defaults, in order
    long defaults[max_parameters];  // the store's only defaults are ints
    MethodBody body;
};

/// The module globals the methods use, each with its remembered place.
enum class StoreGlobal { os, uuid, plt, OutputType, format_table, image_path_to_template_var, count };

/// The module attributes the methods use (os.path, os.path.join, ...), each
/// with its remembered place in whichever module it is read from.
enum class StoreAttr { path, isabs, abspath, exists, join, uuid4, close, count };

struct StoreFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* spec;
    Signature signature;  // its defaults are __defaults__: None when it has none
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;       // str, or nullptr for None
    PyObject* globals;   // the module namespace
    PyObject* builtins;  // the builtins module, for global lookup
    RememberedPlace places[static_cast<int>(StoreGlobal::count)];
    RememberedPlace attr_places[static_cast<int>(StoreAttr::count)];
};

/// A new heap type for the method functions, or nullptr with an exception.
PyTypeObject* make_store_function_type() noexcept;

/// A new method function of `type` for `spec`; every field is set from the
/// spec and the arguments, and none changes afterwards.
Ref make_store_function(PyTypeObject* type, const MethodSpec& spec, PyObject* qualname_prefix,
                        PyObject* module_name, PyObject* globals, PyObject* builtins) noexcept;

}  // namespace folivo
