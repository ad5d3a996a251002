/*
 * Fills StoreNames by walking a table of member pointers built from the same name list that
 * declares its fields, interning each text once, then packing the two keyword-name tuples.
 */
#include "store_names.hpp"

namespace folivo {

namespace {

struct NameEntry {
    PyObject* StoreNames::*slot;
    const char* text;
};

const NameEntry name_table[] = {
#define FOLIVO_NAME_ENTRY(field, text) {&StoreNames::field, text},
    FOLIVO_STORE_NAMES(FOLIVO_NAME_ENTRY)
#undef FOLIVO_NAME_ENTRY
};

}  // namespace

int make_store_names(StoreNames& names) noexcept {
    // The tuples come last: once they exist, everything does.
    if (names.desc_kwnames) {
        return 0;
    }
    for (const NameEntry& entry : name_table) {
        PyObject*& slot = names.*entry.slot;
        // Fields already set are kept, so a call repeated after a failure makes only what is still
        // missing.
        if (!slot && !(slot = PyUnicode_InternFromString(entry.text))) {
            return -1;
        }
    }
    if (!names.table_name_kwnames &&
        !(names.table_name_kwnames = PyTuple_Pack(1, names.table_name))) {
        return -1;
    }
    if (!(names.desc_kwnames = PyTuple_Pack(1, names.desc))) {
        return -1;
    }
    return 0;
}

}  // namespace folivo
