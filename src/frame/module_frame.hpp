// The frame every extension module of this package is loaded through.
//
// A module describes itself in a ModuleFrame (names and body) and returns
// module_definition<frame>() from its PyInit_ function. The frame then does
// what both modules share: multi-phase initialisation with a create and an
// exec step, one interpreter and one module object per process, the version
// warning, and turning a failing body into an import error that a later
// import can retry from the start.
//
// "Per process" lasts until the interpreter is finalised: an embedding
// program may finalise Python and initialise it again, and the frame then
// forgets the old module (and the module forgets its own process-wide
// objects), so the new interpreter imports it afresh.
#pragma once

#include <cstdint>

#include "py_ref.hpp"

namespace folivo {

struct ModuleFrame {
    const char* short_name;   // "constants": the module definition's name
    const char* full_name;    // "varn_folivo.base.constants"
    const char* source_file;  // "varn_folivo/base/constants", for traceback entries
    /// Binds the module's globals into `globals` (the module namespace).
    /// Returns 0, or -1 with an exception set.
    int (*body)(PyObject* globals, PyObject* builtins);
    /// Drops the module's own process-wide objects once their interpreter is
    /// gone (without touching them: no Python API may run then). May be nullptr.
    void (*forget)();

    // Process-wide state, kept until the interpreter is finalised.
    int64_t first_interpreter = -1;  // id of the first interpreter to create it
    PyObject* module = nullptr;      // the module object, once its exec step has begun
    bool forget_at_exit = false;     // the at-exit hook below is registered
};

/// The create step: the interpreter guard, then the existing module object
/// or a new one named and filled from the import spec.
PyObject* frame_create(ModuleFrame& frame, PyObject* spec) noexcept;

/// The exec step: the re-initialisation check, the version warning, the
/// module's own globals and body, and the failure handling around them.
/// `at_exit` is registered with Py_AtExit to call frame_forget.
int frame_exec(ModuleFrame& frame, PyObject* module, void (*at_exit)()) noexcept;

/// Forgets everything the frame and the module keep for the finalised interpreter.
void frame_forget(ModuleFrame& frame) noexcept;

template <ModuleFrame& frame>
struct ModuleSlots {
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
        return frame_create(frame, spec);
    }
    static int exec(PyObject* module) noexcept { return frame_exec(frame, module, forget); }
    static void forget() noexcept { frame_forget(frame); }
};

/// What a module's PyInit_ function returns: a multi-phase definition with
/// no docstring, no per-module state and no module-level functions.
template <ModuleFrame& frame>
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
