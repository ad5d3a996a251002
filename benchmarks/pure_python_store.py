"""The store written the obvious way in Python: what a user would write instead.

Kept here only as the yardstick for the benchmarks; the package never imports it.
"""

import os
import uuid

import matplotlib.pyplot as plt

from varn_folivo.base.enums import OutputType
from varn_folivo.utils.utils import format_table, image_path_to_template_var


class PureRecipesStore:
    def __init__(self, recipes, config, logger):
        self.recipes = recipes
        self.logger = logger
        self.config = config

    def is_docx(self):
        return self.config.current_template_types[-1] == OutputType.DOC

    def _run_recipe_by_name(self, name):
        recipe = self.recipes[name][0]
        kwargs = self.recipes[name][1]
        if recipe is None:
            self.logger.error("Couldn't find Folivo recipe '{}'".format(name))
        return recipe(**kwargs)

    def text_recipe(self, name):
        return self._run_recipe_by_name(name)

    def table_recipe(self, name):
        df = self._run_recipe_by_name(name)
        return format_table(df, self.config, table_name="custom_recipe_table_{}".format(name))

    def chart_recipe(self, name):
        fig = self._run_recipe_by_name(name)
        chart_path = os.path.join(self.config.images_dir, "chart_recipe_{}.png".format(uuid.uuid4()))
        fig.savefig(chart_path)
        plt.close(fig)
        return self._get_existing_plot_dict(chart_path, desc="")[0]["rendered_image"]

    def _get_existing_plot_dict(self, path, desc, width=180):
        if not os.path.isabs(path):
            path = os.path.abspath(path)
        info_dict = {"desc": desc, "absolute_path": path, "rendered_image": "<<Image Not Available>>"}
        if os.path.exists(path):
            info_dict["rendered_image"] = image_path_to_template_var(path, self.config, width)
            return info_dict, True
        return info_dict, False
