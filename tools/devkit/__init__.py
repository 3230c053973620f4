"""The project's commands (make demo, test, check, lint, format, bench, wheels,
wheel-check, coverage) and what they stand on: finding interpreters, virtual
environments, builds, Debian's interpreters and emulators, and the wheels.

Runs on the machine's own python3 (3.10 or newer, standard library only), which
need not be one the package supports: the commands find those themselves.
"""

from pathlib import Path

# The repository: where the commands run, and what every path of theirs is under.
ROOT = Path(__file__).resolve().parents[2]
