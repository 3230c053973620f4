#!/usr/bin/env bash
# The project's commands (make demo/test/check/bench): finds every CPython
# >= 3.12 on this machine, keeps a virtual environment per command and
# version under .venv/, builds the package into it and runs what was asked.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Finding interpreters

# Prints "<minor> <micro> <path>" for a CPython 3.12+ with the GIL, else nothing.
describe_python() {
    "$1" - <<'PY' 2>/dev/null || true
import os, sys, sysconfig
v = sys.version_info
if (sys.implementation.name == "cpython" and v[:2] >= (3, 12)
        and not sysconfig.get_config_var("Py_GIL_DISABLED")):
    print(f"{v.major}.{v.minor} {v.micro} {os.path.realpath(sys.executable)}")
PY
}

SEARCHED="python3.12 ... python3.20 and python3 on PATH, \${PYENV_ROOT:-\$HOME/.pyenv}/versions/*/bin/python3, /usr/bin/python3.*, /usr/local/bin/python3.*"

# One interpreter per minor version (the newest patch release), oldest minor
# first.  $PYTHONS, if set, replaces the search.
find_pythons() {
    local candidates=() c
    if [[ -n "${PYTHONS:-}" ]]; then
        read -r -a candidates <<<"$PYTHONS"
    else
        for n in $(seq 12 20); do
            c=$(command -v "python3.$n" 2>/dev/null) && candidates+=("$c")
        done
        c=$(command -v python3 2>/dev/null) && candidates+=("$c")
        local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
        for c in "$pyenv_root"/versions/*/bin/python3 /usr/bin/python3.* /usr/local/bin/python3.*; do
            [[ -x "$c" && "$c" =~ python3(\.[0-9]+)?$ ]] && candidates+=("$c")
        done
    fi
    for c in "${candidates[@]}"; do describe_python "$c"; done |
        sort -k1,1V -k2,2nr | awk '!seen[$1]++ { print $3 }'
}

require_pythons() {
    local found
    found=$(find_pythons)
    [[ -n "$found" ]] || die "no CPython 3.12 or newer (with the GIL) found. Looked for: $SEARCHED.
Install one (for example 'pyenv install 3.12') or name interpreters in PYTHONS=\"/path/to/python3.12 ...\"."
    printf '%s\n' "$found"
}

minor_of() { "$1" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")'; }

# ---------------------------------------------------------------------------
# Environments

# setup_env <kind> <python> <requirements> [NAME=VALUE cmake defines | -C settings...]
# Makes .venv/<kind>-<minor>, installs the requirements (again only when they
# change) and builds and installs the package with the given CMake options.
# Prints the environment's python.
setup_env() {
    local kind=$1 python=$2 requirements=$3
    shift 3
    local minor venv stamp
    minor=$(minor_of "$python")
    venv="$ROOT/.venv/$kind-$minor"
    stamp="$venv/.requirements.sha256"
    if [[ ! -x "$venv/bin/python" ]]; then
        log "creating $venv with $python"
        "$python" -m venv "$venv" >&2
    fi
    local want
    want=$(cat requirements/*.txt | sha256sum | cut -d' ' -f1)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
        log "installing $requirements into $venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
        "$venv/bin/python" -m pip install --quiet -r "$requirements" >&2
        echo "$want" >"$stamp"
    fi
    local defines=()
    for d in "$@"; do
        case "$d" in
            -C*) defines+=("$d") ;;  # a config setting as it stands
            *) defines+=("-Ccmake.define.$d") ;;
        esac
    done
    log "building corvantis for Python $minor ($kind)"
    "$venv/bin/python" -m pip install --quiet --no-deps --no-build-isolation --force-reinstall \
        "-Cbuild-dir=build/$kind-$minor" "${defines[@]}" . >&2
    echo "$venv/bin/python"
}

# ---------------------------------------------------------------------------
# Commands

cmd_demo() {
    local python venv_python
    python=$(require_pythons | tail -n 1)
    venv_python=$(setup_env demo "$python" requirements/build.txt)
    log "running examples/tour.py"
    "$venv_python" examples/tour.py
}

# run_pytest <python> [pytest arguments...]: pytest, where "no tests ran" is
# a failure, not a pass.
run_pytest() {
    local python=$1
    shift
    local status=0
    "$python" -m pytest "$@" || status=$?
    if [[ $status -eq 5 ]]; then
        die "pytest collected no tests: nothing was checked"
    fi
    return "$status"
}

cmd_test() {
    local python venv_python failed=()
    while read -r python; do
        venv_python=$(setup_env test "$python" requirements/test.txt \
            LUMENO_TESTING=ON LUMENO_WERROR=ON)
        local minor
        minor=$(minor_of "$python")
        log "pytest on $("$venv_python" -V)"
        run_pytest "$venv_python" tests || failed+=("$minor pytest")
        log "stubtest and mypy --strict on Python $minor"
        "$venv_python" -m mypy.stubtest corvantis._lumeno_core || failed+=("$minor stubtest")
        "$venv_python" -m mypy --strict --cache-dir "$ROOT/.venv/test-$minor/.mypy_cache" \
            examples/tour.py tests/typed_usage.py || failed+=("$minor mypy")
    done < <(require_pythons)
    if ((${#failed[@]})); then die "failed: $(IFS=,; echo "${failed[*]}")"; fi
    log "all tests passed"
}

# The runtime of a sanitizer, preloaded with the C++ library: the interpreter
# itself is not built with either, and ASan must see libstdc++'s __cxa_throw.
runtime_of() {
    local compiler=${CXX:-g++}
    echo "$("$compiler" -print-file-name="$1") $("$compiler" -print-file-name=libstdc++.so)"
}

cmd_check() {
    local python venv_python minor failed=()
    while read -r python; do
        minor=$(minor_of "$python")

        venv_python=$(setup_env asan "$python" requirements/test.txt \
            LUMENO_TESTING=ON LUMENO_SANITIZE=address -Ccmake.build-type=RelWithDebInfo)
        log "the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, Python $minor"
        LD_PRELOAD=$(runtime_of libasan.so) PYTHONMALLOC=malloc \
            ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 \
            LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0" \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            HYPOTHESIS_PROFILE=sanitized LUMENO_SANITIZED=address \
            run_pytest "$venv_python" -p no:cacheprovider tests || failed+=("$minor asan")

        venv_python=$(setup_env tsan "$python" requirements/test.txt \
            LUMENO_TESTING=ON LUMENO_SANITIZE=thread -Ccmake.build-type=RelWithDebInfo)
        log "native threads under ThreadSanitizer, Python $minor"
        LD_PRELOAD=$(runtime_of libtsan.so) TSAN_OPTIONS=halt_on_error=1 LUMENO_SANITIZED=thread \
            run_pytest "$venv_python" -p no:cacheprovider tests/test_sanitizers.py \
            || failed+=("$minor tsan")

        venv_python=$(setup_env test "$python" requirements/test.txt \
            LUMENO_TESTING=ON LUMENO_WERROR=ON)
        log "reference and memory leak loops and the allocation-failure sweep, Python $minor"
        run_pytest "$venv_python" -p no:cacheprovider -m "leaks or sweep" tests \
            || failed+=("$minor leaks")
    done < <(require_pythons)
    if ((${#failed[@]})); then die "failed: $(IFS=,; echo "${failed[*]}")"; fi
    log "all checks passed"
}

cmd_bench() {
    local python venv_python
    while read -r python; do
        venv_python=$(setup_env test "$python" requirements/test.txt \
            LUMENO_TESTING=ON LUMENO_WERROR=ON)
        log "benchmark on $("$venv_python" -V)"
        "$venv_python" bench/bench.py "$@" || true  # a report, not a check: misses are in the table
    done < <(require_pythons)
}

case "${1:-}" in
    bench) shift; cmd_bench "$@" ;;
    demo) cmd_demo ;;
    test) cmd_test ;;
    check) cmd_check ;;
    find-pythons) require_pythons ;;
    *) die "usage: $0 {demo|test|check|bench|find-pythons}" ;;
esac
