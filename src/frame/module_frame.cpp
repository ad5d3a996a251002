#include "module_frame.hpp"

#include <cstdio>

#include "lookup.hpp"
#include "traceback_entry.hpp"

// The build may declare another version, so that the warning can be seen
// without a second interpreter; by default it is the headers' own.
#ifndef FOLIVO_DECLARED_PYTHON_VERSION
#define FOLIVO_DECLARED_PYTHON_VERSION Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION)
#endif

namespace folivo {

static const char interpreter_change_message[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
static const char reinitialisation_format[] =
    "Module '%s' has already been imported. Re-initialisation is not supported.";
static const char version_warning_format[] =
    "compiletime version %s of module '%.100s' does not match runtime version %s";
static const int init_traceback_line = 1;

// Only one interpreter may hold the module: its globals and its classes are
// process-wide.
static int check_interpreter(FrameState& state) noexcept {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) {
        return -1;
    }
    if (state.first_interpreter == -1) {
        state.first_interpreter = current;
    } else if (state.first_interpreter != current) {
        PyErr_SetString(PyExc_ImportError, interpreter_change_message);
        return -1;
    }
    return 0;
}

// Copies one import spec attribute into the new module; a spec without the
// attribute is skipped, and `skip_none` leaves a None value out too.
static int copy_spec_attribute(PyObject* spec, const char* from, PyObject* namespace_,
                               const char* to, bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(namespace_, to, value.get());
}

PyObject* frame_create(const ModuleFrame& frame, PyObject* spec) noexcept {
    FrameState& state = *frame.state;
    if (check_interpreter(state) < 0) {
        return nullptr;
    }
    if (state.module) {
        return Py_NewRef(state.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* namespace_ = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", namespace_, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", namespace_, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", namespace_, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", namespace_, "__path__", true) <
            0) {
        return nullptr;
    }
    return module.release();
}

struct MajorMinor {
    int major = -1;
    int minor = -1;
};

// Reads "3.11" from the front of "3.11", "3.11.7" or "3.11.7 (main, ...)".
static MajorMinor parse_major_minor(const char* text) noexcept {
    MajorMinor version;
    if (std::sscanf(text, "%d.%d", &version.major, &version.minor) != 2) {
        return {};
    }
    return version;
}

// A RuntimeWarning when the running interpreter's major.minor differs from
// the version the module was built for; -1 when warnings are errors.
static int warn_on_version_mismatch(const char* full_name) noexcept {
    const char* declared_text = FOLIVO_DECLARED_PYTHON_VERSION;
    const MajorMinor declared = parse_major_minor(declared_text);
    const MajorMinor running = parse_major_minor(Py_GetVersion());
    if (declared.major == running.major && declared.minor == running.minor) {
        return 0;
    }
    char running_text[32];
    std::snprintf(running_text, sizeof running_text, "%d.%d", running.major, running.minor);
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, version_warning_format, declared_text,
                            full_name, running_text);
}

// Enters the module in sys.modules unless the importer already did; `entered`
// tells whether this did.
static int enter_in_sys_modules(const char* full_name, PyObject* module, bool& entered) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyUnicode_FromString(full_name));
    if (!name) {
        return -1;
    }
    Ref existing;
    const int found = dict_get_item(modules, name.get(), existing);
    if (found != 0) {
        return found < 0 ? -1 : 0;
    }
    if (PyDict_SetItem(modules, name.get(), module) < 0) {
        return -1;
    }
    entered = true;
    return 0;
}

// Takes back the sys.modules entry a failed exec step made, if it still names
// the abandoned module: a later import must not be handed a half-made module.
// The pending exception is kept; a failure here only leaves the entry.
static void leave_sys_modules(const char* full_name, PyObject* module) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* modules = PyImport_GetModuleDict();
    Ref name = Ref::steal(PyUnicode_FromString(full_name));
    Ref existing;
    if (name && dict_get_item(modules, name.get(), existing) > 0 && existing.get() == module &&
        PyDict_DelItem(modules, name.get()) < 0) {
        PyErr_Clear();
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// Everything after the module is recorded: its own globals and body.
static int run_body(const ModuleFrame& frame, PyObject* module, bool& entered) noexcept {
    PyObject* namespace_ = PyModule_GetDict(module);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(namespace_, "__builtins__", builtins.get()) < 0) {
        return -1;
    }
    if (enter_in_sys_modules(frame.full_name, module, entered) < 0) {
        return -1;
    }
    if (frame.body(namespace_, builtins.get()) < 0) {
        return -1;
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(namespace_, "__test__", test.get()) < 0) {
        return -1;
    }
    return 0;
}

int frame_exec(const ModuleFrame& frame, PyObject* module) noexcept {
    FrameState& state = *frame.state;
    if (state.module) {
        // A reload or a re-import reaches here with the module we made.
        if (state.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError, reinitialisation_format, frame.short_name);
        return -1;
    }
    if (warn_on_version_mismatch(frame.full_name) < 0) {
        return -1;
    }
    if (!state.forget_at_exit) {
        // Without the hook a later interpreter of this process would be handed
        // the finalised one's module: refuse rather than risk that.
        if (Py_AtExit(frame.forget) < 0) {
            PyErr_Format(PyExc_ImportError, "init %s: no room for an exit function",
                         frame.full_name);
            return -1;
        }
        state.forget_at_exit = true;
    }
    state.module = Py_NewRef(module);
    bool entered_in_sys_modules = false;
    if (run_body(frame, module, entered_in_sys_modules) == 0) {
        return 0;
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", frame.full_name);
    }
    char function[256];
    PyOS_snprintf(function, sizeof function, "init %s", frame.full_name);
    add_traceback_entry(function, frame.source_file, init_traceback_line,
                        PyModule_GetDict(module));
    if (entered_in_sys_modules) {
        leave_sys_modules(frame.full_name, module);
    }
    // Forget the module, so that the next import starts again from the create step.
    Py_CLEAR(state.module);
    return -1;
}

}  // namespace folivo
