#include "version_warning.hpp"

#include <cstdio>

#include "py_ref.hpp"

// The build may declare another version, so that the warning can be seen
// without a second interpreter; by default it is the headers' own.
#ifndef FOLIVO_DECLARED_PYTHON_VERSION
#define FOLIVO_DECLARED_PYTHON_VERSION Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION)
#endif

namespace folivo {

static const char version_warning_format[] =
    "compiletime version %s of module '%.100s' does not match runtime version %s";

struct MajorMinor {
    int major = -1;
    int minor = -1;
};

// Reads "3.11" from the front of "3.11", "3.11.7" or "3.11.7 (main, ...)".
static MajorMinor parse_major_minor(const char* text) {
    MajorMinor version;
    if (std::sscanf(text, "%d.%d", &version.major, &version.minor) != 2) {
        return {};
    }
    return version;
}

int warn_on_version_mismatch(const char* full_name) noexcept {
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

}  // namespace folivo
