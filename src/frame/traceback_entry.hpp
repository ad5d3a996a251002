// Traceback entries for failures inside native code.
//
// A native function has no Python frame, so a failure would reach the user
// with no line naming where it happened. These helpers add one entry, the
// way a Python function's frame would.
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// Adds an entry naming `function` in `file` to the traceback of the
/// exception being raised. `globals` (a dict) becomes the frame's globals.
/// Never fails: if the entry cannot be made, the exception stays as it was.
void add_traceback_entry(const char* function, const char* file, int line,
                         PyObject* globals) noexcept;

}  // namespace folivo
