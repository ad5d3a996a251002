// The interned strings the store's methods use: attribute and global names,
// dict keys and the fixed texts. Made once per interpreter, at first import,
// so no call pays for making them; they live in the module's process state.
#pragma once

#include "../frame/py_ref.hpp"

// Each name once: the field of StoreNames, then its text.
#define FOLIVO_STORE_NAMES(X)                              \
    /* attributes of the store */                          \
    X(recipes, "recipes")                                  \
    X(logger, "logger")                                    \
    X(config, "config")                                    \
    X(run_recipe_by_name, "_run_recipe_by_name")           \
    X(get_existing_plot_dict, "_get_existing_plot_dict")   \
    /* attributes of the objects it is given */            \
    X(current_template_types, "current_template_types")    \
    X(images_dir, "images_dir")                            \
    X(DOC, "DOC")                                          \
    X(error, "error")                                      \
    X(path, "path")                                        \
    X(join, "join")                                        \
    X(isabs, "isabs")                                      \
    X(abspath, "abspath")                                  \
    X(exists, "exists")                                    \
    X(uuid4, "uuid4")                                      \
    X(savefig, "savefig")                                  \
    X(close, "close")                                      \
    /* module globals */                                   \
    X(os, "os")                                            \
    X(uuid, "uuid")                                        \
    X(plt, "plt")                                          \
    X(OutputType, "OutputType")                            \
    X(format_table, "format_table")                        \
    X(image_path_to_template_var, "image_path_to_template_var") \
    /* keyword arguments and dict keys */                  \
    X(table_name, "table_name")                            \
    X(desc, "desc")                                        \
    X(absolute_path, "absolute_path")                      \
    X(rendered_image, "rendered_image")                    \
    /* fixed texts */                                      \
    X(empty, "")                                           \
    X(table_name_prefix, "custom_recipe_table_")           \
    X(chart_name_prefix, "chart_recipe_")                  \
    X(chart_name_suffix, ".png")                           \
    X(image_placeholder, "<<Image Not Available>>")

namespace folivo {

struct StoreNames {
#define FOLIVO_NAME_FIELD(field, text) PyObject* field;
    FOLIVO_STORE_NAMES(FOLIVO_NAME_FIELD)
#undef FOLIVO_NAME_FIELD
    // Keyword-name tuples for vectorcall
    PyObject* table_name_kwnames;
    PyObject* desc_kwnames;
};

/// Makes the names into `names`, which starts empty; later calls do
/// nothing. Returns 0, or -1 with an exception.
int make_store_names(StoreNames& names) noexcept;

}  // namespace folivo
