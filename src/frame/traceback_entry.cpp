#include "traceback_entry.hpp"

#include <frameobject.h>

namespace folivo {

void add_traceback_entry(const char* function, const char* file, int line,
                         PyObject* globals) noexcept {
    // Building the code and frame objects must not see the pending exception,
    // so it is set aside and put back before the entry is added.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);

    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
    Ref frame;
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        globals, nullptr)));
    }
    if (!frame) {
        PyErr_Clear();  // the original exception matters more than this one
    }
    PyErr_Restore(type, value, traceback);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace folivo
