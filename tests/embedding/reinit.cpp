// A program that embeds Python, imports and uses both modules, finalises
// Python, and does it all again: a module must never hand a new interpreter
// an object of the finalised one.
//
//   embedding_reinit ROUNDS    (the package and its stand-ins come from PYTHONPATH)

#include <Python.h>

#include <cstdio>
#include <cstdlib>

// numpy and pandas cannot be loaded twice in one process, so the round brings
// small stand-ins for matplotlib and the host's formatting helpers: what is
// tested is the store and the constants themselves.
static const char round_code[] = R"(
import sys, types
pyplot = types.ModuleType("matplotlib.pyplot")
pyplot.close = lambda figure: None
matplotlib = types.ModuleType("matplotlib")
matplotlib.pyplot = pyplot
sys.modules.update({"matplotlib": matplotlib, "matplotlib.pyplot": pyplot})
utils = types.ModuleType("varn_folivo.utils.utils")
utils.format_table = lambda df, config, table_name: (df, table_name)
utils.image_path_to_template_var = lambda path, config, width: path
sys.modules["varn_folivo.utils.utils"] = utils

import varn_folivo.utils.recipes as recipes
import varn_folivo.base.constants as constants
store = recipes.RecipesStore({"sum": [lambda a, b: a + b, {"a": 2, "b": 5}]}, None, None)
assert store.text_recipe("sum") == 7
assert store.table_recipe("sum") == (7, "custom_recipe_table_sum")
assert recipes.RecipesStore._get_existing_plot_dict.__defaults__ == (180,)
assert constants.FOLIVO_DEFAULT_FONTS_DIR.endswith("fonts")
print("round ok", flush=True)
)";

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    for (int round = 0; round < rounds; ++round) {
        Py_Initialize();
        const int failed = PyRun_SimpleString(round_code);
        if (Py_FinalizeEx() < 0) {
            std::fprintf(stderr, "round %d: finalisation failed\n", round);
            return 2;
        }
        if (failed) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
    }
    return 0;
}
