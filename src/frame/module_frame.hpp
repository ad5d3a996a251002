// The frame every extension module of this package is loaded through.
//
// A module describes itself in a ModuleFrame (names, body, state) and returns
// module_definition<frame>() from its PyInit_ function. The frame then does
// what both modules share: multi-phase initialisation with a create and an
// exec step, one interpreter and one module object per process, the version
// warning, and turning a failing body into an import error that a later
// import can retry from the start.
//
// "Per process" lasts until the interpreter is finalised: an embedding
// program may finalise Python and initialise it again. Each module keeps all
// its process-wide data, the frame's own included, in one state object, and
// one forget function clears it, so the new interpreter imports the module
// afresh.
#pragma once

#include <cstdint>

#include "py_ref.hpp"

namespace folivo {

/// What the frame keeps of a module until the interpreter is finalised; a
/// member of the module's state.
struct FrameState {
    int64_t first_interpreter = -1;  // id of the first interpreter to create it
    PyObject* module = nullptr;      // the module object, once its exec step has begun
    bool forget_at_exit = false;     // `forget` is registered with Py_AtExit
};

struct ModuleFrame {
    const char* short_name;   // "constants": the module definition's name
    const char* full_name;    // "varn_folivo.base.constants"
    const char* source_file;  // "varn_folivo/base/constants", for traceback entries
    /// Binds the module's globals into `globals` (the module namespace).
    /// Returns 0, or -1 with an exception set.
    int (*body)(PyObject* globals, PyObject* builtins);
    FrameState* state;  // inside the module's state
    /// Clears the module's whole state, `state` included, once its
    /// interpreter is gone: the objects are dropped without being touched,
    /// since no Python API may run then. Registered with Py_AtExit.
    void (*forget)();
};

/// The create step: the interpreter guard, then the existing module object
/// or a new one named and filled from the import spec.
PyObject* frame_create(const ModuleFrame& frame, PyObject* spec) noexcept;

/// The exec step: the re-initialisation check, the version warning, the
/// module's own globals and body, and the failure handling around them.
int frame_exec(const ModuleFrame& frame, PyObject* module) noexcept;

template <const ModuleFrame& frame>
struct ModuleSlots {
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
        return frame_create(frame, spec);
    }
    static int exec(PyObject* module) noexcept { return frame_exec(frame, module); }
};

/// What a module's PyInit_ function returns: a multi-phase definition with
/// no docstring, no per-module state and no module-level functions.
template <const ModuleFrame& frame>
PyObject* module_definition() noexcept {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(&ModuleSlots<frame>::create)},
        {Py_mod_exec, reinterpret_cast<void*>(&ModuleSlots<frame>::exec)},
        {0, nullptr},
    };
    static PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        frame.short_name,
        nullptr,  // m_doc: no docstring
        0,        // m_size: no per-module state
        nullptr,  // m_methods: no module-level functions
        slots,    // m_slots
        nullptr,  // m_traverse
        nullptr,  // m_clear
        nullptr,  // m_free
    };
    return PyModuleDef_Init(&definition);
}

}  // namespace folivo
