// What a module's body does, as its Python code would: absolute imports,
// `from ... import` of names, and binding module globals.
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// An absolute import (level 0) through the interpreter's own machinery, with
/// the module namespace as globals and a new empty dict as locals. With no
/// `fromlist` (nullptr) the top-level package is returned, as by `import a.b`;
/// with names in it, the named module itself, as by `from a.b import x`.
Ref import_module(PyObject* globals, const char* name, PyObject* fromlist = nullptr) noexcept;

/// `from module import name`: a missing attribute is ImportError "cannot import name 'name'".
Ref import_from(PyObject* module, PyObject* name) noexcept;

/// globals[name] = value, where an empty `value` means the step that made it
/// failed. Returns 0, or -1 with an exception set.
int bind_global(PyObject* globals, PyObject* name, const Ref& value) noexcept;
int bind_global(PyObject* globals, const char* name, const Ref& value) noexcept;

}  // namespace folivo
