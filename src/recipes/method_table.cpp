/*
 * Defines the table from which RecipesStore's methods are built. Each entry pairs the
 * Python-facing name, signature text and docstring with the binding data and the native body. The
 * entries must stay in the order the header declares.
 */
#include "method_table.hpp"

#include "docstrings.hpp"
#include "store_methods.hpp"

namespace folivo {

// String-literal concatenation builds the full dotted name at compile time: "is_docx" becomes
// "varn_folivo.utils.recipes.RecipesStore.is_docx".
#define FOLIVO_TRACEBACK_NAME(method) "varn_folivo.utils.recipes.RecipesStore." method

// The width a chart is rendered at when the caller gives none.
static constexpr long default_plot_width = 180;

// Each entry's counts must agree with its name list and text signature. Only
// _get_existing_plot_dict has a default: 3 of its 4 parameters are required, and width falls back
// to 180.
const MethodSpec store_methods[store_method_count] = {
    {"__init__", FOLIVO_TRACEBACK_NAME("__init__"), nullptr, "(self, recipes, config, logger)",
     {"self", "recipes", "config", "logger"}, 4, 4, {}, store_init},
    {"is_docx", FOLIVO_TRACEBACK_NAME("is_docx"), nullptr, "(self)",
     {"self"}, 1, 1, {}, store_is_docx},
    {"_run_recipe_by_name", FOLIVO_TRACEBACK_NAME("_run_recipe_by_name"),
     docstrings::run_recipe_by_name, "(self, name)",
     {"self", "name"}, 2, 2, {}, store_run_recipe_by_name},
    {"text_recipe", FOLIVO_TRACEBACK_NAME("text_recipe"), docstrings::text_recipe,
     "(self, name)", {"self", "name"}, 2, 2, {}, store_text_recipe},
    {"table_recipe", FOLIVO_TRACEBACK_NAME("table_recipe"), docstrings::table_recipe,
     "(self, name)", {"self", "name"}, 2, 2, {}, store_table_recipe},
    {"chart_recipe", FOLIVO_TRACEBACK_NAME("chart_recipe"), docstrings::chart_recipe,
     "(self, name)", {"self", "name"}, 2, 2, {}, store_chart_recipe},
    {"_get_existing_plot_dict", FOLIVO_TRACEBACK_NAME("_get_existing_plot_dict"),
     docstrings::get_existing_plot_dict, "(self, path, desc, width=180)",
     {"self", "path", "desc", "width"}, 4, 3, {default_plot_width}, store_get_existing_plot_dict},
};

#undef FOLIVO_TRACEBACK_NAME

}  // namespace folivo
