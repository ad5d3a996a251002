// varn_folivo.base.constants: the package's two font directories.
//
// Computed once, when the module is first imported, and never again:
//   FOLIVO_DEFAULT_FONTS_DIR  the "fonts" directory at the top of the
//                             installed package, symbolic links resolved;
//   FOLIVO_CUSTOM_FONTS_DIR   ".varn_folivo/fonts" under the user's home.
// Every `os` below is looked up afresh, as the module's Python code would.

#include "../frame/lookup.hpp"
#include "../frame/module_body.hpp"
#include "../frame/module_frame.hpp"

namespace {

using folivo::Ref;

struct Body {
    PyObject* globals;
    PyObject* builtins;

    Ref global(const char* name) const {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        return key ? folivo::lookup_global(globals, builtins, key.get()) : Ref();
    }
    // os.path.<name>, with `os` looked up now.
    Ref os_path(const char* name) const {
        Ref os = global("os");
        Ref path = os ? Ref::steal(PyObject_GetAttrString(os.get(), "path")) : Ref();
        return path ? Ref::steal(PyObject_GetAttrString(path.get(), name)) : Ref();
    }
    int bind(const char* name, const Ref& value) const {
        return folivo::bind_global(globals, name, value);
    }
};

// realpath resolves every link on the way to this very file, so the result
// is the real parent of the real `base` directory, followed by "fonts".
Ref default_fonts_dir(const Body& body) {
    Ref abspath = body.os_path("abspath");
    if (!abspath) return {};
    Ref join = body.os_path("join");
    if (!join) return {};
    Ref dirname = body.os_path("dirname");
    if (!dirname) return {};
    Ref realpath = body.os_path("realpath");
    if (!realpath) return {};
    Ref file = body.global("__file__");
    if (!file) return {};
    Ref real_file = Ref::steal(PyObject_CallOneArg(realpath.get(), file.get()));
    if (!real_file) return {};
    Ref directory = Ref::steal(PyObject_CallOneArg(dirname.get(), real_file.get()));
    if (!directory) return {};
    Ref os = body.global("os");
    if (!os) return {};
    Ref pardir = Ref::steal(PyObject_GetAttrString(os.get(), "pardir"));
    if (!pardir) return {};
    Ref fonts = Ref::steal(PyUnicode_FromString("fonts"));
    if (!fonts) return {};
    Ref joined = Ref::steal(PyObject_CallFunctionObjArgs(join.get(), directory.get(), pardir.get(),
                                                         fonts.get(), nullptr));
    if (!joined) return {};
    return Ref::steal(PyObject_CallOneArg(abspath.get(), joined.get()));
}

// Deliberately not normalised: the home directory is kept as given.
Ref custom_fonts_dir(const Body& body) {
    Ref join = body.os_path("join");
    if (!join) return {};
    Ref expanduser = body.os_path("expanduser");
    if (!expanduser) return {};
    Ref tilde = Ref::steal(PyUnicode_FromString("~"));
    if (!tilde) return {};
    Ref home = Ref::steal(PyObject_CallOneArg(expanduser.get(), tilde.get()));
    if (!home) return {};
    Ref below_home = Ref::steal(PyUnicode_FromString(".varn_folivo/fonts"));
    if (!below_home) return {};
    return Ref::steal(
        PyObject_CallFunctionObjArgs(join.get(), home.get(), below_home.get(), nullptr));
}

int constants_body(PyObject* globals, PyObject* builtins) {
    const Body body{globals, builtins};
    if (body.bind("os", folivo::import_module(globals, "os")) < 0) {
        return -1;
    }
    if (body.bind("FOLIVO_DEFAULT_FONTS_DIR", default_fonts_dir(body)) < 0) {
        return -1;
    }
    return body.bind("FOLIVO_CUSTOM_FONTS_DIR", custom_fonts_dir(body));
}

// The module's process-wide data: only what the frame keeps.
folivo::FrameState constants_state;

void forget_constants_state() {
    constants_state = {};
}

const folivo::ModuleFrame constants_frame{
    "constants",
    "varn_folivo.base.constants",
    "varn_folivo/base/constants",
    constants_body,
    &constants_state,
    forget_constants_state,
};

}  // namespace

PyMODINIT_FUNC PyInit_constants(void) {
    return folivo::module_definition<constants_frame>();
}
