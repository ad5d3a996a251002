// Remembering a dict lookup for as long as the dict is unchanged.
//
// Every change to a dict gives it a new version number, never used again by
// any dict in the process; so while the version number is the one a value
// was found under, the dict is unchanged and still holds that value. This is
// the interpreter's own way of caching global lookups. The numbers are
// readable up to Python 3.11; later versions deprecate them, and lookups then
// go to the dict every time.
#pragma once

#include <cstdint>

#include "py_ref.hpp"

#if PY_VERSION_HEX < 0x030C0000
#define FOLIVO_DICT_VERSIONS 1
#else
#define FOLIVO_DICT_VERSIONS 0
#endif

namespace folivo {

/// The version of `dict` (an exact dict or a subclass), or 0 when unknown.
inline uint64_t dict_version(PyObject* dict) noexcept {
#if FOLIVO_DICT_VERSIONS
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

/// Where one key was last found in a dict. Use one cache per key.
struct DictCache {
    uint64_t version = 0;       // 0: nothing remembered
    PyObject* value = nullptr;  // borrowed: the unchanged dict holds it
};

/// dict[key] as a new reference; an empty result with no exception set when
/// the key is missing. `cache` may be nullptr.
Ref cached_lookup(PyObject* dict, PyObject* key, DictCache* cache) noexcept;

}  // namespace folivo
