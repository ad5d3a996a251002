#include "dict_cache.hpp"

namespace folivo {

Ref cached_lookup(PyObject* dict, PyObject* key, DictCache* cache) noexcept {
    const uint64_t version = dict_version(dict);
    if (cache && version != 0 && cache->version == version) {
        return Ref::borrow(cache->value);
    }
    // Take a reference at once: the next call into Python may drop the entry.
    Ref value = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (value && cache && version != 0) {
        // Should the lookup have changed the dict (a key's __eq__ may run
        // Python code), its version has moved on and this entry is never used.
        cache->version = version;
        cache->value = value.get();
    }
    return value;
}

}  // namespace folivo
