# The commands a person types.  Each finds the CPython >= 3.12 interpreters on
# this machine by itself and keeps its virtual environments under .venv/.
.PHONY: demo test check bench clean

demo:
	@tools/devenv.sh demo

test:
	@tools/devenv.sh test

check:
	@tools/devenv.sh check

bench:
	@tools/devenv.sh bench

clean:
	rm -rf .venv build
