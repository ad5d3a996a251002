// The interned strings the store's methods use: attribute and global names,
// dict keys and the fixed texts. Made once per process, at first import,
// so no call pays for making them.
#pragma once

#include "../frame/global_lookup.hpp"

namespace folivo {

/// A name the methods look up in a module namespace (a module global, or an
/// attribute of a module such as os.path), and where it was last found.
struct CachedName {
    PyObject* name;
    DictCache cache;
};

struct StoreNames {
    // Attributes of the store
    PyObject* recipes;
    PyObject* logger;
    PyObject* config;
    PyObject* run_recipe_by_name;
    PyObject* get_existing_plot_dict;
    // Attributes of the objects it is given (of modules: with a cache)
    PyObject* current_template_types;
    PyObject* images_dir;
    PyObject* DOC;
    PyObject* error;
    CachedName path;
    CachedName join;
    CachedName isabs;
    CachedName abspath;
    CachedName exists;
    CachedName uuid4;
    PyObject* savefig;
    CachedName close;
    // Module globals
    CachedName os;
    CachedName uuid;
    CachedName plt;
    CachedName OutputType;
    CachedName format_table;
    CachedName image_path_to_template_var;
    // Keyword arguments and dict keys
    PyObject* table_name;
    PyObject* desc;
    PyObject* absolute_path;
    PyObject* rendered_image;
    // Fixed texts
    PyObject* empty;
    PyObject* table_name_prefix;
    PyObject* chart_name_prefix;
    PyObject* chart_name_suffix;
    PyObject* image_placeholder;
    // Keyword-name tuples for vectorcall
    PyObject* table_name_kwnames;
    PyObject* desc_kwnames;
};

/// The names, once make_store_names() has succeeded.
extern StoreNames store_names;

/// Makes the names; later calls do nothing. Returns 0, or -1 with an exception.
int make_store_names() noexcept;

}  // namespace folivo
