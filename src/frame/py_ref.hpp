// An owned reference to a Python object.
//
// Every PyObject* this package keeps beyond a single expression lives in a
// Ref, so an early return on error releases what was taken so far and a
// reference can never be dropped twice or forgotten.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace folivo {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // Release the old object last: its finaliser may run Python code.
        PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    /// Takes over a new reference (the result of most C API calls).
    static Ref steal(PyObject* obj) noexcept {
        Ref ref;
        ref.obj_ = obj;
        return ref;
    }
    /// Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    /// Hands the reference to the caller, who now owns it.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    void reset() noexcept { Py_CLEAR(obj_); }

private:
    PyObject* obj_ = nullptr;
};

}  // namespace folivo
