// Module-global lookup, as Python code inside the module would do it.
//
// Names are resolved at every use, first in the module namespace and then in
// the builtins module, so rebinding or deleting a module global is seen by
// the very next call.
#pragma once

#include "dict_cache.hpp"

namespace folivo {

/// Looks `name` (a str) up in `globals`, then in `builtins`. Raises
/// NameError "name '<name>' is not defined" when neither has it. A `cache`
/// (one per name) spares the dict lookup while `globals` is unchanged.
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name,
                  DictCache* cache = nullptr) noexcept;

}  // namespace folivo
