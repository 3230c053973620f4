# The commands a person types.  Each finds the CPython >= 3.12 interpreters on
# this machine by itself, keeps its virtual environments under .venv/ and its
# build trees under build/, and exits non-zero when its work did not run or
# did not pass.  They are Python (tools/devkit), run by the machine's own
# python3 (3.10 or newer), which need not be one the package supports.
#
# Every target but help and clean is the command of the same name: the table
# of them in tools/devkit/__main__.py is the one list, which make help prints
# and which refuses a name it does not hold.  A bare make is make help.
DEVKIT = PYTHONPATH=tools python3 -m devkit
COMMANDS = $(filter-out help clean,$(MAKECMDGOALS))

.PHONY: help clean $(COMMANDS)

help:
	@$(DEVKIT) help
	@printf 'make %-11s  %s\n' clean "remove all that the commands and their tools leave behind"

$(COMMANDS):
	@$(DEVKIT) $@

# Everything the commands and the tools they run leave behind.
clean:
	rm -rf .venv build dist .mypy_cache .hypothesis .pytest_cache
	find . -path ./.git -prune -o \( -name __pycache__ -o -name '*.egg-info' \) -prune -exec rm -rf {} +
