// All the process-wide data of varn_folivo.utils.recipes, in one place.
//
// Made at the first import, kept until the interpreter is finalised, and then
// cleared as a whole by the module's one forget function (recipes_module.cpp),
// without touching the objects: their interpreter is gone.
#pragma once

#include "../frame/module_frame.hpp"
#include "keyword_call.hpp"
#include "store_names.hpp"

namespace folivo {

struct ProcessState {
    FrameState frame;
    StoreNames names{};
    PyTypeObject* function_type = nullptr;  // the methods' type, a heap type
    KeywordNames keyword_names{};
};

extern ProcessState process_state;

}  // namespace folivo
