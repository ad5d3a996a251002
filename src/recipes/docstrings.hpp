// The docstrings of RecipesStore's methods, in the raw form Python source
// would give them: the first line, then lines indented by eight spaces, and
// a last newline followed by the indentation of the closing quotes.
#pragma once

namespace folivo::docstrings {

// The text is kept as Python source would give it, so __doc__ matches a Python definition, and
// each continuation line keeps its eight leading spaces.
inline constexpr const char run_recipe_by_name[] =
    "Get recipe from recipes dict using name and execute with given kwargs.\n"
    "\n"
    "        :param name: str: name of the recipe\n"
    "        :return: objects expected to return from the recipe\n"
    "        ";

// The example lines carry twelve or sixteen spaces: eight of the docstring's indentation plus the
// example's own, since the raw form is never dedented.
inline constexpr const char text_recipe[] =
    "Run custom text recipe.\n"
    "\n"
    "        :param name: str: name of the recipe\n"
    "        :return: obj: rendered text\n"
    "\n"
    "        :Example:\n"
    "\n"
    "        When writing templates using jinja2, you can use;\n"
    "\n"
    "            DOCX: {{ recipes.text_recipe('foo') }}\n"
    "            MD: {{ recipes.text_recipe('foo') }}\n"
    "\n"
    "        Then pass the folivo config;\n"
    "\n"
    "            def my_custom_text_recipe(a, b) {\n"
    "                return a + b\n"
    "            }\n"
    "\n"
    "            config.recipes = {\"foo\": [my_custom_text_recipe, {\"a\": 2, \"b\": 5}]}\n"
    "        ";

// Escaped quotes keep the example's dict literals intact inside the C string. Blank lines are a
// bare newline with no indentation, as in the other entries.
inline constexpr const char table_recipe[] =
    "Run custom table recipe.\n"
    "\n"
    "        :param name: str: name of the recipe\n"
    "        :return: obj: rendered table\n"
    "\n"
    "        :Example:\n"
    "\n"
    "        When writing templates using jinja2, you can use;\n"
    "\n"
    "            DOCX: {{p recipes.table_recipe('foo') }}\n"
    "            MD: {{ recipes.table_recipe('foo') }}\n"
    "\n"
    "        Then pass the folivo config;\n"
    "\n"
    "            def my_custom_table_recipe(n_top):\n"
    "                df = pd.DataFrame({\"Name\": [\"Tom\", \"Nick\", \"Juli\"],\n"
    "                                   \"Age\": [20, 21, 19]})\n"
    "                return df.head(n_top)\n"
    "\n"
    "            config.recipes = {\"foo\": [my_custom_table_recipe, dict(n_top=2)]}\n"
    "        ";

// The example recipe returns a figure. store_chart_recipe calls savefig and close on whatever the
// recipe returns.
inline constexpr const char chart_recipe[] =
    "Run custom chart recipe.\n"
    "\n"
    "        :param name: str: name of the recipe\n"
    "        :return: obj: rendered plot image\n"
    "\n"
    "        :Example:\n"
    "\n"
    "        When writing templates using jinja2, you can use;\n"
    "\n"
    "            DOCX: {{ recipes.chart_recipe('foo') }}\n"
    "            MD: {{ recipes.chart_recipe('foo') }}\n"
    "\n"
    "        Then pass the folivo config;\n"
    "\n"
    "            def my_custom_chart_recipe(start, stop, interval):\n"
    "                t = np.arange(start, stop, interval)\n"
    "                s = 1 + np.sin(2 * np.pi * t)\n"
    "                fig, ax = plt.subplots()\n"
    "                ax.plot(t, s)\n"
    "                ax.set(xlabel='time (s)', ylabel='voltage (mV)',\n"
    "                       title='About as simple as it gets, folks')\n"
    "                ax.grid()\n"
    "                return fig\n"
    "\n"
    "            config.recipes = {\n"
    "                \"foo\": [my_custom_chart_recipe, dict(start=0.0, stop=2.0, interval=0.01)]\n"
    "            }\n"
    "        ";

// The summary itself runs over several lines, each indented by eight spaces. The continuation of
// :return: adds four more, giving twelve.
inline constexpr const char get_existing_plot_dict[] =
    "Lookup plot based on absolute path, return tuple: dict\n"
    "        containing the absolute path, the text description and the rendered\n"
    "        plot that can be shown in the produced document, and a boolean flag\n"
    "        that is True if the plot already exists, otherwise False.\n"
    "\n"
    "        :param path: str: absolute path of the plot\n"
    "        :param desc: str: text description of the plot\n"
    "        :return: tuple: (dict, bool) dictionary containing\n"
    "            the absolute plot path, the plot description, the rendered plot\n"
    "            object, and the flag telling whether the plot already exists\n"
    "        ";

}  // namespace folivo::docstrings
