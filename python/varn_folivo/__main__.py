"""python -m varn_folivo TEMPLATE OUTPUT --recipes FILE.py"""

import sys

from varn_folivo.cli import main

sys.exit(main())
