# The commands a person types.  Each finds the CPython >= 3.12 interpreters on
# this machine by itself, keeps its virtual environments under .venv/ and its
# build trees under build/, and exits non-zero when its work did not run or
# did not pass.
.PHONY: demo test check lint format bench wheels coverage clean

demo:
	@tools/devenv.sh demo

test:
	@tools/devenv.sh test

check:
	@tools/devenv.sh check

lint:
	@tools/devenv.sh lint

format:
	@tools/devenv.sh format

bench:
	@tools/devenv.sh bench

wheels:
	@tools/devenv.sh wheels

coverage:
	@tools/devenv.sh coverage

# Everything the commands and the tools they run leave behind.
clean:
	rm -rf .venv build dist .mypy_cache .hypothesis .pytest_cache
	find . -path ./.git -prune -o \( -name __pycache__ -o -name '*.egg-info' \) -prune -exec rm -rf {} +
