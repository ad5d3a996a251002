import os as os
import uuid as uuid
from typing import Any, Dict, Tuple

from matplotlib import pyplot as plt  # noqa: F401  the module global `plt`
from varn_folivo.base.enums import OutputType as OutputType
from varn_folivo.utils.utils import format_table as format_table
from varn_folivo.utils.utils import image_path_to_template_var as image_path_to_template_var

__test__: Dict[str, Any]

class RecipesStore:
    """Runs recipes by name for templates, which reach it as `recipes`."""

    recipes: Any
    logger: Any
    config: Any
    def __init__(self, recipes: Any, config: Any, logger: Any) -> None: ...
    def is_docx(self) -> Any: ...
    def _run_recipe_by_name(self, name: Any) -> Any: ...
    def text_recipe(self, name: Any) -> Any: ...
    def table_recipe(self, name: Any) -> Any: ...
    def chart_recipe(self, name: Any) -> Any: ...
    def _get_existing_plot_dict(
        self, path: Any, desc: Any, width: Any = 180
    ) -> Tuple[Dict[str, Any], bool]: ...
