"""RecipesStore's rules written in Python, step for step.

The oracle of the hostile-caller tests: for any registry, entry, keyword
mapping, configuration, logger, path or recipe, the compiled store must end
exactly as this model does (same result, or same exception) and touch the
objects it is given in the same order.
"""

import os
import uuid

import matplotlib.pyplot as plt

from varn_folivo.base.enums import OutputType
from varn_folivo.utils.utils import format_table, image_path_to_template_var

_HEAPTYPE = 1 << 9


def _defines(cls: type, name: str) -> bool:
    """Whether a class written in Python (not a builtin base) defines `name`."""
    return any(name in vars(k) for k in cls.__mro__ if k.__flags__ & _HEAPTYPE)


def _has_sequence_item(cls: type) -> bool:
    return issubclass(cls, (list, tuple, str, bytes)) or _defines(cls, "__getitem__")


def _has_length(cls: type) -> bool:
    return issubclass(cls, (list, tuple, str, bytes)) or _defines(cls, "__len__")


def item_at(obj, index):
    """obj[index] for a constant index, as the store takes items."""
    if type(obj) is list or type(obj) is tuple:
        size = len(obj)
        position = index + size if index < 0 else index
        if 0 <= position < size:
            return obj[position]
        return obj[index]
    if _has_sequence_item(type(obj)):
        if index < 0 and _has_length(type(obj)):
            index += len(obj)
        return type(obj).__getitem__(obj, index)
    return obj[index]


class RecipesStore:
    def __init__(self, recipes, config, logger):
        self.recipes = recipes
        self.logger = logger
        self.config = config

    def is_docx(self):
        current = item_at(self.config.current_template_types, -1)
        return current == OutputType.DOC

    def _run_recipe_by_name(self, name):
        recipe = item_at(self.recipes[name], 0)
        kwargs = item_at(self.recipes[name], 1)
        if recipe is None:
            self.logger.error("Couldn't find Folivo recipe '" + format(name, "") + "'")
        if kwargs is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        keywords = dict.copy(kwargs) if type(kwargs) is dict else dict(kwargs)
        return recipe(**keywords)

    def text_recipe(self, name):
        return self._run_recipe_by_name(name)

    def table_recipe(self, name):
        df = self._run_recipe_by_name(name)
        return format_table(df, self.config, table_name="custom_recipe_table_{}".format(name))

    def chart_recipe(self, name):
        fig = self._run_recipe_by_name(name)
        join = os.path.join
        images_dir = self.config.images_dir
        file_name = "chart_recipe_" + format(uuid.uuid4(), "") + ".png"
        chart_path = join(images_dir, file_name)
        fig.savefig(chart_path)
        plt.close(fig)
        return item_at(self._get_existing_plot_dict(chart_path, desc=""), 0)["rendered_image"]

    def _get_existing_plot_dict(self, path, desc, width=180):
        if not os.path.isabs(path):
            path = os.path.abspath(path)
        info_dict = {"desc": desc, "absolute_path": path, "rendered_image": "<<Image Not Available>>"}
        if os.path.exists(path):
            info_dict["rendered_image"] = image_path_to_template_var(path, self.config, width)
            return info_dict, True
        return info_dict, False
