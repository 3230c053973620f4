# The commands a person types.  Each finds the CPython >= 3.12 interpreters on
# this machine by itself, keeps its virtual environments under .venv/ and its
# build trees under build/, and exits non-zero when its work did not run or
# did not pass.  They are Python (tools/devkit), run by the machine's own
# python3 (3.10 or newer), which need not be one the package supports.
DEVKIT = PYTHONPATH=tools python3 -m devkit
COMMANDS = demo test check lint format bench wheels wheel-check coverage

.PHONY: $(COMMANDS) clean

$(COMMANDS):
	@$(DEVKIT) $@

# Everything the commands and the tools they run leave behind.
clean:
	rm -rf .venv build dist .mypy_cache .hypothesis .pytest_cache
	find . -path ./.git -prune -o \( -name __pycache__ -o -name '*.egg-info' \) -prune -exec rm -rf {} +
