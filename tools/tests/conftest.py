"""The tests of the command layer import it as the commands run it: the
package devkit from tools/."""

import sys
from pathlib import Path

TOOLS = str(Path(__file__).resolve().parent.parent)
if TOOLS not in sys.path:
    sys.path.insert(0, TOOLS)
