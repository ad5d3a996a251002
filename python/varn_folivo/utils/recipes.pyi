import os as os
import uuid as uuid
from typing import Any, Dict, Optional, Protocol, Tuple, TypedDict, Union

from matplotlib import pyplot as plt  # noqa: F401  the module global `plt`

from varn_folivo.base.enums import OutputType as OutputType
from varn_folivo.config import FolivoConfig, RecipeRegistry
from varn_folivo.utils.utils import format_table as format_table
from varn_folivo.utils.utils import image_path_to_template_var as image_path_to_template_var
from varn_folivo.word.images import WordPicture

__test__: Dict[str, Any]

class _Logger(Protocol):
    """What the store needs of a logger: logging.Logger, or anything with `error`."""

    def error(self, msg: str, /) -> object: ...

class _PlotInfo(TypedDict):
    desc: Any
    absolute_path: str
    rendered_image: Union[str, WordPicture]

class RecipesStore:
    """Runs recipes by name for templates, which reach it as `recipes`."""

    recipes: RecipeRegistry
    logger: _Logger
    config: FolivoConfig
    def __init__(self, recipes: RecipeRegistry, config: FolivoConfig, logger: _Logger) -> None: ...
    def is_docx(self) -> bool: ...
    def _run_recipe_by_name(self, name: str) -> Any: ...
    def text_recipe(self, name: str) -> Any: ...
    def table_recipe(self, name: str) -> Any: ...
    def chart_recipe(self, name: str) -> Union[str, WordPicture]: ...
    def _get_existing_plot_dict(
        self, path: Union[str, "os.PathLike[str]"], desc: Any, width: Optional[float] = 180
    ) -> Tuple[_PlotInfo, bool]: ...
