#include "store_names.hpp"

namespace folivo {

StoreNames store_names;

namespace {

struct NameEntry {
    PyObject** slot;
    const char* text;
};

StoreNames& n = store_names;
const NameEntry name_table[] = {
    {&n.recipes, "recipes"},
    {&n.logger, "logger"},
    {&n.config, "config"},
    {&n.run_recipe_by_name, "_run_recipe_by_name"},
    {&n.get_existing_plot_dict, "_get_existing_plot_dict"},
    {&n.current_template_types, "current_template_types"},
    {&n.images_dir, "images_dir"},
    {&n.DOC, "DOC"},
    {&n.error, "error"},
    {&n.path.name, "path"},
    {&n.join.name, "join"},
    {&n.isabs.name, "isabs"},
    {&n.abspath.name, "abspath"},
    {&n.exists.name, "exists"},
    {&n.uuid4.name, "uuid4"},
    {&n.savefig, "savefig"},
    {&n.close.name, "close"},
    {&n.os.name, "os"},
    {&n.uuid.name, "uuid"},
    {&n.plt.name, "plt"},
    {&n.OutputType.name, "OutputType"},
    {&n.format_table.name, "format_table"},
    {&n.image_path_to_template_var.name, "image_path_to_template_var"},
    {&n.table_name, "table_name"},
    {&n.desc, "desc"},
    {&n.absolute_path, "absolute_path"},
    {&n.rendered_image, "rendered_image"},
    {&n.empty, ""},
    {&n.table_name_prefix, "custom_recipe_table_"},
    {&n.chart_name_prefix, "chart_recipe_"},
    {&n.chart_name_suffix, ".png"},
    {&n.image_placeholder, "<<Image Not Available>>"},
};

bool names_made = false;

}  // namespace

int make_store_names() noexcept {
    if (names_made) {
        return 0;
    }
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

}  // namespace folivo
