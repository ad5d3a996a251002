// Attribute lookup on modules (os.path, os.path.join, plt.close, ...).
#pragma once

#include "dict_cache.hpp"

namespace folivo {

/// getattr(obj, name). For a plain module object the answer is the module
/// namespace's entry, as the interpreter would find it, and `cache` (one per
/// name) spares the lookup while the namespace is unchanged; any other object,
/// or a name the namespace lacks, takes the ordinary path. `name` must not
/// name an attribute of the module type itself (such as __dict__ or __class__),
/// which would come first.
Ref get_module_attr(PyObject* obj, PyObject* name, DictCache* cache) noexcept;

}  // namespace folivo
