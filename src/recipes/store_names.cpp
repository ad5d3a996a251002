#include "store_names.hpp"

namespace folivo {

StoreNames store_names;

namespace {

struct NameEntry {
    PyObject** slot;
    const char* text;
};

const NameEntry name_table[] = {
#define FOLIVO_NAME_ENTRY(field, text) {&store_names.field, text},
    FOLIVO_STORE_NAMES(FOLIVO_NAME_ENTRY)
#undef FOLIVO_NAME_ENTRY
};

bool names_made = false;

}  // namespace

int make_store_names() noexcept {
    if (names_made) {
        return 0;
    }
    StoreNames& n = store_names;
    for (const NameEntry& entry : name_table) {
        if (!*entry.slot && !(*entry.slot = PyUnicode_InternFromString(entry.text))) {
            return -1;
        }
    }
    if (!n.table_name_kwnames && !(n.table_name_kwnames = PyTuple_Pack(1, n.table_name))) {
        return -1;
    }
    if (!n.desc_kwnames && !(n.desc_kwnames = PyTuple_Pack(1, n.desc))) {
        return -1;
    }
    names_made = true;
    return 0;
}

void forget_store_names() noexcept {
    store_names = StoreNames{};
    names_made = false;
}

}  // namespace folivo
