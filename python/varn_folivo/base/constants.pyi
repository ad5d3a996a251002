import os as os
from typing import Any, Dict

#: The "fonts" folder of the installed package, symbolic links resolved.
FOLIVO_DEFAULT_FONTS_DIR: str
#: The per-user fonts folder, ~/.varn_folivo/fonts, as the home directory gives it.
FOLIVO_CUSTOM_FONTS_DIR: str

__test__: Dict[str, Any]
