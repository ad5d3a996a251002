// Imports made by a module's body, as its Python code would make them.
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// An absolute import (level 0) through the interpreter's own machinery, with
/// the module namespace as globals and a new empty dict as locals. With an
/// empty `fromlist` (nullptr) the top-level package is returned, as by
/// `import a.b`; with names in it, the named module itself, as by `from a.b import x`.
Ref import_module(PyObject* globals, const char* name, PyObject* fromlist = nullptr) noexcept;

}  // namespace folivo
