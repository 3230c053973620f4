#!/usr/bin/env bash
# The project's commands (make demo/test/check/lint/format/bench/wheels/
# coverage): finds every CPython >= 3.12 on this machine, keeps a virtual
# environment per command and version under .venv/ and a build tree per
# version and kind under build/, builds the package and runs what was asked.
# Every step says what it is doing and how long it took; a command whose work
# did not run or did not pass exits non-zero.
set -euo pipefail
shopt -s inherit_errexit nullglob

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

if [[ -t 2 ]]; then BOLD=$'\033[1m' RED=$'\033[1;31m' PLAIN=$'\033[0m'; else BOLD='' RED='' PLAIN=''; fi
log() { printf '%s==> %s%s\n' "$BOLD" "$*" "$PLAIN" >&2; }
note() { printf '    %s\n' "$*" >&2; }
die() { printf '%serror:%s %s\n' "$RED" "$PLAIN" "$*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Steps: what is being done, and afterwards how long it took

STEP='' STEP_START=''

seconds_since() {
    local start=$1 now=$EPOCHREALTIME
    local ms=$(( (10#${now//[.,]/} - 10#${start//[.,]/}) / 1000 ))  # the point is the locale's
    if ((ms < 10000)); then
        printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100))
    elif ((ms < 120000)); then
        printf '%d s' $(((ms + 500) / 1000))
    else
        printf '%d min %d s' $((ms / 60000)) $((ms % 60000 / 1000))
    fi
}

begin() { STEP=$1; STEP_START=$EPOCHREALTIME; log "$STEP ..."; }
end() { log "$STEP: $(seconds_since "$STEP_START")"; STEP=''; }
end_failed() {
    printf '%s==> %s: FAILED after %s%s\n' "$RED" "$STEP" "$(seconds_since "$STEP_START")" "$PLAIN" >&2
    STEP=''
}
# A step cut short by a failing command (set -e) still says so.
trap 'exit_status=$?; if ((exit_status)) && [[ -n $STEP ]]; then end_failed; fi' EXIT

# ---------------------------------------------------------------------------
# Finding interpreters

# Where CPython installs are looked for besides PATH: pyenv's versions and
# CPYTHON_ROOT (one install per folder: /opt/cpython/3.14/bin/python3.14).
PYENV_DIR=${PYENV_ROOT:-$HOME/.pyenv}
CPYTHON_DIR=${CPYTHON_ROOT:-/opt/cpython}

# Prints "ok <minor> <micro> <real path>" for a CPython >= 3.12 with the GIL
# that can make virtual environments and build extensions, otherwise "no"
# and why not.
describe_python() {
    local out
    if ! out=$(timeout 30 "$1" - 2>&1 <<'PY'
import os, sys, sysconfig
v = sys.version_info
version = f"{v.major}.{v.minor}.{v.micro}"
if sys.implementation.name != "cpython":
    print(f"no is {sys.implementation.name} {version}, not CPython")
elif v[:2] < (3, 12):
    print(f"no is {version}")
elif sysconfig.get_config_var("Py_GIL_DISABLED"):
    print(f"no is {version} without the GIL (free-threaded), which the extension does not support")
elif not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")):
    print(f"no is {version} without its C headers (Python.h), needed to build the extension")
else:
    try:
        import ensurepip, venv  # noqa: F401
    except ImportError:
        print(f"no is {version} without venv/ensurepip (on Debian: the python3.{v.minor}-venv package)")
    else:
        print(f"ok {v.major}.{v.minor} {v.micro} {os.path.realpath(sys.executable)}")
PY
    ); then
        printf 'no does not run: %s\n' "$(head -n 1 <<<"$out")"
        return
    fi
    printf '%s\n' "$(tail -n 1 <<<"$out")"
}

PYTHONS_FOUND=()   # the interpreters to use, one per minor version, oldest first
PYTHONS_USED=()    # the same as "3.12.1 (path)", for people
PYTHON_REPORT=()   # a line for every candidate looked at: used, or why not
SEARCHED=''

find_pythons() {
    local candidates=() c dir
    if [[ -n "${PYTHONS:-}" ]]; then
        read -r -a candidates <<<"$PYTHONS"
        for c in "${!candidates[@]}"; do  # a bare name is looked up on PATH
            [[ ${candidates[c]} == */* ]] || candidates[c]=$(command -v "${candidates[c]}" || echo "${candidates[c]}")
        done
        SEARCHED="PYTHONS=\"$PYTHONS\" (set by you; nothing else was searched)"
    else
        local path_dirs=()
        IFS=: read -r -a path_dirs <<<"${PATH:-}"
        for dir in "${path_dirs[@]}" "$PYENV_DIR"/versions/*/bin "$CPYTHON_DIR"/*/bin /usr/local/bin /usr/bin; do
            [[ -n "$dir" && -d "$dir" ]] || continue
            # pyenv's shims only run the versions searched below, slowly.
            [[ $dir != "$PYENV_DIR/shims" ]] || continue
            for c in "$dir"/python3 "$dir"/python3.*; do
                [[ -x "$c" && "$c" =~ /python3(\.[0-9]+)?$ ]] && candidates+=("$c")
            done
        done
        SEARCHED="python3 and python3.N in the folders of PATH (${PATH:-}$(
            [[ :${PATH:-}: != *":$PYENV_DIR/shims:"* ]] || echo "; not pyenv's shims")), $PYENV_DIR/versions/*/bin$(
            [[ -d $PYENV_DIR/versions ]] || echo ' (no such folder)'), $CPYTHON_DIR/*/bin$(
            [[ -d $CPYTHON_DIR ]] || echo ' (no such folder)'), /usr/local/bin, /usr/bin"
    fi
    local -A seen=() best=() best_micro=()
    local verdict kind minor micro real
    for c in "${candidates[@]}"; do
        real=$(realpath -e "$c" 2>/dev/null) || { PYTHON_REPORT+=("$c does not exist"); continue; }
        [[ -z "${seen[$real]:-}" ]] || continue
        seen[$real]=1
        verdict=$(describe_python "$c")
        read -r kind minor micro real <<<"$verdict"
        if [[ $kind != ok ]]; then
            PYTHON_REPORT+=("$c ${verdict#no }")
        elif [[ -z "${best[$minor]:-}" ]] || ((micro > best_micro[$minor])); then
            [[ -z "${best[$minor]:-}" ]] ||
                PYTHON_REPORT+=("${best[$minor]} is $minor.${best_micro[$minor]}; $minor.$micro is newer")
            best[$minor]=$real best_micro[$minor]=$micro
        else
            PYTHON_REPORT+=("$c is $minor.$micro; ${best[$minor]} ($minor.${best_micro[$minor]}) is newer or the same")
        fi
    done
    PYTHONS_FOUND=() PYTHONS_USED=()
    for minor in $(printf '%s\n' "${!best[@]}" | sort -V); do
        PYTHONS_FOUND+=("${best[$minor]}")
        PYTHONS_USED+=("$minor.${best_micro[$minor]} (${best[$minor]})")
        PYTHON_REPORT+=("${best[$minor]} is $minor.${best_micro[$minor]}: used")
    done
}

require_pythons() {
    find_pythons
    if ((${#PYTHONS_FOUND[@]} == 0)); then
        local report
        report=$(printf '  %s\n' "${PYTHON_REPORT[@]:-(no python3 or python3.N anywhere)}")
        die "no CPython 3.12 or newer (with the GIL) found.
Interpreters found, and why each was rejected:
$report
Searched: $SEARCHED.
Install one (for example 'pyenv install 3.12') or name interpreters in PYTHONS=\"/path/to/python3.12 ...\"."
    fi
    log "CPython $(IFS=,; echo "${PYTHONS_USED[*]}" | sed 's/,/, /g')"
}

minor_of() { "$1" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")'; }

# CPython's debug build (Py_DEBUG), for make check.  It is not one of the
# interpreters above: its prefix holds python3.Nd alone, put there by
# KIND=dbg ../shared/tools/cpython-sid.sh 3.N under $CPYTHON_DIR/3.N-dbg.
# DEBUG_PYTHON names another.  Sets DEBUG_PYTHON_FOUND to the newest one that
# is usable and really a debug build, DEBUG_PYTHON_REPORT to why each
# candidate was or was not taken; returns 1 when there is none.
find_debug_python() {
    local candidates=() c verdict
    DEBUG_PYTHON_FOUND='' DEBUG_PYTHON_REPORT=()
    if [[ -n "${DEBUG_PYTHON:-}" ]]; then
        candidates=("$DEBUG_PYTHON")
    else
        while IFS= read -r c; do
            [[ -n $c ]] && candidates=("$c" "${candidates[@]}")  # newest first
        done < <(printf '%s\n' "$CPYTHON_DIR"/*-dbg/bin/python3.*d | sort -V)
    fi
    for c in "${candidates[@]}"; do
        if [[ ! -x $c ]]; then
            DEBUG_PYTHON_REPORT+=("$c does not exist")
            continue
        fi
        verdict=$(describe_python "$c")
        if [[ $verdict == ok* ]] && ! "$c" -c 'import sys, sysconfig
sys.exit(not (hasattr(sys, "gettotalrefcount") and sysconfig.get_config_var("Py_DEBUG")))' 2>/dev/null; then
            verdict="no is a release build (no Py_DEBUG), not CPython's debug build"
        fi
        if [[ $verdict == ok* ]]; then
            DEBUG_PYTHON_FOUND=$c
            DEBUG_PYTHON_REPORT+=("$c is the debug build of $(awk '{print $2 "." $3}' <<<"$verdict"): used")
            return 0
        fi
        DEBUG_PYTHON_REPORT+=("$c ${verdict#no }")
    done
    ((${#candidates[@]})) || DEBUG_PYTHON_REPORT+=("no $CPYTHON_DIR/*-dbg/bin/python3.Nd")
    return 1
}

# A message nobody scrolls past.
banner() {
    printf '\n%s!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!%s\n' "$RED" "$PLAIN" >&2
    printf '%s!!! %s%s\n' "$RED" "$*" "$PLAIN" >&2
    printf '%s!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!%s\n\n' "$RED" "$PLAIN" >&2
}

# ---------------------------------------------------------------------------
# Environments and builds

# requirements_digest <file>: a digest of the file and of every file it
# includes with -r, so an environment is brought up to date when any changes.
requirements_digest() {
    local files=("$1") i=0 line
    while ((i < ${#files[@]})); do
        while read -r line; do
            [[ $line =~ ^-r[[:space:]]*(.+)$ ]] && files+=("$(dirname "${files[i]}")/${BASH_REMATCH[1]}")
        done <"${files[i]}"
        i=$((i + 1))
    done
    cat "${files[@]}" | sha256sum | cut -d' ' -f1
}

# uv makes the environments and installs into them: it comes from PyPI, and
# is bootstrapped once into .venv/uv with the interpreter's own venv and pip.
# It uses the interpreters found here and never downloads one of its own.
UV=''
export UV_PYTHON_DOWNLOADS=never UV_NO_PROGRESS=1
setup_uv() {
    [[ -z $UV ]] || return 0
    local python=${PYTHONS_FOUND[0]} venv="$ROOT/.venv/uv" want
    want=$(requirements_digest requirements/uv.txt)
    if [[ ! -x "$venv/bin/uv" || "$(cat "$venv/.requirements.sha256" 2>/dev/null)" != "$want" ]]; then
        begin "installing uv into .venv/uv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv" >&2
        "$venv/bin/python" -m pip install --quiet --progress-bar off -r requirements/uv.txt >&2
        echo "$want" >"$venv/.requirements.sha256"
        end
    fi
    UV="$venv/bin/uv"
}

# new_venv <folder> <python>: a new virtual environment with pip in it (the
# builds and a user's install of a wheel go through pip).
new_venv() {
    setup_uv
    "$UV" venv --quiet --clear --seed --python "$2" "$1" >&2
}

# uv_install <venv python> <pip arguments>...: installs into that environment.
uv_install() {
    setup_uv
    local python=$1
    shift
    "$UV" pip install --quiet --python "$python" "$@" >&2
}

# setup_venv <name> <python> <requirements>: makes .venv/<name> (once) and
# installs the requirements into it (again only when they change).  Sets
# VENV and VENV_PYTHON.
setup_venv() {
    local name=$1 python=$2 requirements=$3
    VENV="$ROOT/.venv/$name"
    VENV_PYTHON="$VENV/bin/python"
    local stamp="$VENV/.requirements.sha256" want
    setup_uv
    if [[ ! -x "$VENV_PYTHON" ]]; then
        begin "creating .venv/$name with $python"
        new_venv "$VENV" "$python"
        end
    fi
    want=$(requirements_digest "$requirements")
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
        begin "installing $requirements into .venv/$name"
        uv_install "$VENV_PYTHON" -r "$requirements"
        echo "$want" >"$stamp"
        end
    fi
}

# cmake_settings <NAME=VALUE | -C...>...: the arguments as pip's config
# settings (-Ccmake.define.NAME=VALUE; a -C setting as it stands).
cmake_settings() {
    SETTINGS=()
    local d
    for d in "$@"; do
        case "$d" in
            -C*) SETTINGS+=("$d") ;;
            *) SETTINGS+=("-Ccmake.define.$d") ;;
        esac
    done
}

# show_progress: pip's verbose build output in, the build's own progress out
# (scikit-build-core's stages, ninja's [n/m] lines), so a long build is seen
# moving without pages of pip's chatter.
show_progress() {
    awk '
        /\*\*\* (Configuring CMake|Building project|Installing project)/ {
            sub(/^[ \t]*\*\*\* /, ""); print "    " $0; fflush(); next }
        /^[ \t]*\[[0-9]+\/[0-9]+\] / {
            line = $0; sub(/^[ \t]*/, "", line)
            gsub(/CMakeFiles\/[^ ]*\.dir\/(lumeno_core\/src\/)?/, "", line)
            print "    " line; fflush(); next }
        /ninja: no work to do/ { print "    nothing to rebuild"; fflush() }
    ' >&2
}

# run_build <log> <command...>: runs a pip build command with its whole output
# in <log> and its progress on the terminal; on failure, the log's end.
run_build() {
    local logfile=$1
    shift
    mkdir -p "$(dirname "$logfile")"
    if ! "$@" 2>&1 | tee "$logfile" | show_progress; then
        printf '\n--- the last lines of %s ---\n' "${logfile#"$ROOT"/}" >&2
        tail -n 60 "$logfile" >&2
        return 1
    fi
}

# build_into <kind> <what> [NAME=VALUE | -C...]...: builds the package into
# the environment $VENV in build/<kind>-<minor>, which later builds reuse so
# only what changed is compiled again.
build_into() {
    local kind=$1 what=$2
    shift 2
    local minor
    minor=$(minor_of "$VENV_PYTHON")
    cmake_settings "$@"
    begin "building corvantis for $minor ($what)"
    run_build "$ROOT/build/logs/$kind-$minor.log" \
        "$VENV_PYTHON" -m pip install -v --no-deps --no-build-isolation --force-reinstall \
        "-Cbuild-dir=build/$kind-$minor" "${SETTINGS[@]}" .
    end
}

# setup_env <kind> <python> <requirements> <what> [NAME=VALUE | -C...]...:
# .venv/<kind>-<minor> with the requirements and the package built as asked.
setup_env() {
    local kind=$1 python=$2 requirements=$3 what=$4
    shift 4
    setup_venv "$kind-$(minor_of "$python")" "$python" "$requirements"
    build_into "$kind" "$what" "$@"
}

# Not stripped: the benchmark's instruction counts (and any profiler) find
# the entry points by their names.  Wheels are stripped as usual.
TEST_BUILD=(LUMENO_TESTING=ON LUMENO_WERROR=ON -Cinstall.strip=false)
TEST_WHAT="Release, LTO, with the test module"

# ---------------------------------------------------------------------------
# Commands

# run_pytest <python> [pytest arguments...]: pytest, where "no tests ran" is
# a failure, not a pass.
run_pytest() {
    local python=$1
    shift
    local status=0
    "$python" -m pytest "$@" || status=$?
    if ((status == 5)); then
        printf 'error: pytest collected no tests: nothing was checked\n' >&2
    fi
    return "$status"
}

# A failure is collected and the next interpreter still runs; the command
# fails at the end, naming them all.
FAILED=()
failed() { end_failed; FAILED+=("$1"); }
finish() {
    if ((${#FAILED[@]})); then die "failed: $(IFS=,; echo "${FAILED[*]}")"; fi
    log "$1"
}

cmd_demo() {
    require_pythons
    local python=${PYTHONS_FOUND[-1]}
    setup_env demo "$python" requirements/build.txt "Release, LTO"
    begin "running examples/tour.py"
    "$VENV_PYTHON" examples/tour.py
    end
}

cmd_test() {
    require_pythons
    local python minor
    for python in "${PYTHONS_FOUND[@]}"; do
        minor=$(minor_of "$python")
        setup_env test "$python" requirements/test.txt "$TEST_WHAT" "${TEST_BUILD[@]}"
        begin "pytest on $("$VENV_PYTHON" -V)"
        # Every test that needs the internal test module runs: its absence
        # fails the run instead of skipping them.
        if LUMENO_TEST_MODULE=required run_pytest "$VENV_PYTHON" tests; then end; else failed "$minor pytest"; fi
        begin "stubtest and mypy --strict on Python $minor"
        if MYPY_CACHE_DIR="$VENV/.mypy_cache" "$VENV_PYTHON" -m mypy.stubtest corvantis._lumeno_core &&
            "$VENV_PYTHON" -m mypy --strict --cache-dir "$VENV/.mypy_cache" \
                examples/tour.py tests/typed_usage.py; then
            end
        else
            failed "$minor stubtest/mypy"
        fi
    done
    finish "all tests passed on ${#PYTHONS_FOUND[@]} interpreters"
}

# The runtime of a sanitizer, preloaded with the C++ library: the interpreter
# itself is not built with either, and ASan must see libstdc++'s __cxa_throw.
runtime_of() {
    local compiler=${CXX:-g++}
    echo "$("$compiler" -print-file-name="$1") $("$compiler" -print-file-name=libstdc++.so)"
}

# setup_lint: .venv/lint with the pinned clang-format and ruff, made with the
# newest interpreter found (the tools do not depend on its version).
setup_lint() {
    setup_venv lint "${PYTHONS_FOUND[-1]}" requirements/lint.txt
}

# lint_step: the C++ as clang-format lays it out and the Python clean of
# ruff's findings (tools/lint.py), as one step whose failure is collected.
lint_step() {
    setup_lint
    begin "formatting and lint: clang-format on the C++, ruff on the Python"
    if "$VENV_PYTHON" tools/lint.py; then end; else failed "formatting/lint"; fi
}

cmd_lint() {
    require_pythons
    lint_step
    finish "the C++ is formatted and ruff finds nothing in the Python"
}

cmd_check() {
    require_pythons
    local python minor
    # First, since it takes seconds.
    lint_step
    for python in "${PYTHONS_FOUND[@]}"; do
        minor=$(minor_of "$python")

        setup_env asan "$python" requirements/test.txt "RelWithDebInfo, ASan and UBSan, with the test module" \
            LUMENO_TESTING=ON LUMENO_SANITIZE=address -Ccmake.build-type=RelWithDebInfo
        begin "the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, Python $minor"
        # intercept_tls_get_addr=0: GCC 12's AddressSanitizer misreads the
        # block glibc hands a dlopen'ed module's thread-locals from its static
        # reserve (it logs "DTLS 5 at 0x...b7f") and LeakSanitizer's tracer
        # then faults at exit.  The extension's thread-locals hold no pointers,
        # so not tracking them loses no leak.
        if LD_PRELOAD=$(runtime_of libasan.so) PYTHONMALLOC=malloc \
            ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:intercept_tls_get_addr=0 \
            LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0" \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            HYPOTHESIS_PROFILE=sanitized LUMENO_SANITIZED=address LUMENO_TEST_MODULE=required \
            run_pytest "$VENV_PYTHON" -p no:cacheprovider tests; then end; else failed "$minor asan"; fi

        setup_env tsan "$python" requirements/test.txt "RelWithDebInfo, TSan, with the test module" \
            LUMENO_TESTING=ON LUMENO_SANITIZE=thread -Ccmake.build-type=RelWithDebInfo
        begin "native threads under ThreadSanitizer, Python $minor"
        if LD_PRELOAD=$(runtime_of libtsan.so) TSAN_OPTIONS=halt_on_error=1 LUMENO_SANITIZED=thread \
            LUMENO_TEST_MODULE=required \
            run_pytest "$VENV_PYTHON" -p no:cacheprovider tests/test_sanitizers.py; then
            end
        else
            failed "$minor tsan"
        fi

        setup_env test "$python" requirements/test.txt "$TEST_WHAT" "${TEST_BUILD[@]}"
        begin "reference and memory leak loops and the allocation-failure sweep, Python $minor"
        if LUMENO_TEST_MODULE=required run_pytest "$VENV_PYTHON" -p no:cacheprovider \
            -m "leaks or sweep" tests; then end; else failed "$minor leaks"; fi
    done

    local debug_missing=''
    if find_debug_python; then
        check_on_debug_build "$DEBUG_PYTHON_FOUND"
    elif [[ -n "${DEBUG_PYTHON:-}" ]]; then
        printf '%s\n' "${DEBUG_PYTHON_REPORT[@]}" >&2
        FAILED+=("DEBUG_PYTHON=$DEBUG_PYTHON is no usable debug build")
    else
        debug_missing="no CPython debug build found, so make check ran without it: $(
            IFS=';'; echo "${DEBUG_PYTHON_REPORT[*]}" | sed 's/;/; /g').  Install one with KIND=dbg ../shared/tools/cpython-sid.sh 3.15, or name it in DEBUG_PYTHON=..."
        banner "$debug_missing"
    fi
    finish "all checks passed on ${#PYTHONS_FOUND[@]} interpreters$([[ -n $debug_missing ]] || echo ' and on the debug build')"
    if [[ -n $debug_missing ]]; then banner "$debug_missing"; fi
}

# The build for CPython's debug build: optimised, but with assertions on, so
# that those inside the C API's inline functions check our calls too.
DEBUG_BUILD=(LUMENO_TESTING=ON LUMENO_WERROR=ON -Ccmake.build-type=RelWithDebInfo
    "CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" -Cinstall.strip=false)

# check_on_debug_build <python3.Nd>: the package built against it (checked to
# count references the debug way), then the whole suite, the leak loops
# (measured with sys.gettotalrefcount() as well) and the allocation-failure
# sweep there.
check_on_debug_build() {
    local python=$1 minor extensions
    minor=$(minor_of "$python")
    setup_env dbg "$python" requirements/test.txt \
        "RelWithDebInfo with assertions, for CPython's debug build, with the test module" "${DEBUG_BUILD[@]}"
    begin "the extensions built for CPython $minor's debug build use its reference counting"
    if extensions=$("$VENV_PYTHON" -c 'import corvantis._lumeno_core as core, corvantis._lumeno_testing as probes
print(core.__file__); print(probes.__file__)') &&
        "$VENV_PYTHON" tools/check_debug_build.py $extensions >&2; then
        end
    else
        failed "$minor debug build (not really debug)"
        return 0  # a suite on a release-counting build would check nothing it claims to
    fi
    begin "pytest on $("$VENV_PYTHON" -VV | head -n 1) (debug build)"
    if LUMENO_TEST_MODULE=required run_pytest "$VENV_PYTHON" -p no:cacheprovider tests; then
        end
    else
        failed "$minor debug build pytest"
    fi
    begin "reference and memory leak loops and the allocation-failure sweep, debug build $minor"
    if LUMENO_TEST_MODULE=required run_pytest "$VENV_PYTHON" -p no:cacheprovider \
        -m "leaks or sweep" tests; then end; else failed "$minor debug build leaks"; fi
}

cmd_format() {
    require_pythons
    setup_lint
    begin "clang-format on the C++ and ruff check --fix on the Python"
    "$VENV_PYTHON" tools/lint.py --fix
    end
}

cmd_bench() {
    require_pythons
    local python minor status logfile
    for python in "${PYTHONS_FOUND[@]}"; do
        minor=$(minor_of "$python")
        setup_env test "$python" requirements/test.txt "$TEST_WHAT" "${TEST_BUILD[@]}"
        logfile="$ROOT/build/logs/bench-$minor.txt"
        begin "benchmark on $("$VENV_PYTHON" -V)"
        status=0
        "$VENV_PYTHON" bench/bench.py "$@" 2>&1 | tee "$logfile" || status=$?
        # A report, not a check: a run that printed its whole table may miss
        # targets (marked in the table) and still pass.  One that stopped
        # before its closing line did not run, and fails.
        if ((status == 0)); then
            end
        elif [[ "$(tail -n 1 "$logfile")" == "SOME TARGETS MISSED"* ]]; then
            end
            note "some targets missed on Python $minor: a report, not a failure"
        else
            failed "$minor benchmark (exit $status)"
        fi
    done
    finish "benchmark ran on ${#PYTHONS_FOUND[@]} interpreters"
}

# ---------------------------------------------------------------------------
# Wheels

# The wheels' compiler: zig's clang, which builds its own libc++ for the
# target and links it in statically, against glibc 2.17's symbols on x86_64
# and aarch64 alike, for Linux 3.10 and later (the manylinux_2_17 floor,
# CentOS 7's).  Each target gets three small
# scripts under build/zig/<target>/ (c++, ar and ranlib, which CMake takes as
# its compiler and archive tools, LTO included).  Every run of them shares
# one cache under build/zig-cache, where the C++ runtime built for a target
# stays for every later build of that target.  zig builds that runtime (a
# minute or more of CPU) once for each optimisation mode and LTO setting it
# is linked with: the compiler script makes every compile and link an
# optimised LTO one, as the wheel's own are, so CMake's test programs link
# the same runtime instead of asking for a debug one of their own.
ZIG_TARGETS=(x86_64-linux.3.10-gnu.2.17 aarch64-linux.3.10-gnu.2.17)
setup_zig() {
    setup_venv zig "$1" requirements/zig.txt
    local zig target tool dir
    zig=$("$VENV_PYTHON" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
    [[ -x $zig ]] || die "the ziglang package in .venv/zig has no zig executable ($zig)"
    for target in "${ZIG_TARGETS[@]}"; do
        dir="$ROOT/build/zig/$target"
        mkdir -p "$dir"
        for tool in c++ ar ranlib; do
            {
                printf '#!/bin/sh\n# zig %s for %s (written by tools/devenv.sh)\n' "$tool" "$target"
                printf 'export ZIG_GLOBAL_CACHE_DIR="%s" ZIG_LOCAL_CACHE_DIR="%s"\n' \
                    "$ROOT/build/zig-cache" "$ROOT/build/zig-cache"
                if [[ $tool == c++ ]]; then
                    printf 'exec "%s" c++ -target %s -O2 -flto "$@"\n' "$zig" "$target"
                else
                    printf 'exec "%s" %s "$@"\n' "$zig" "$tool"
                fi
            } >"$dir/$tool.new"
            chmod +x "$dir/$tool.new"
            mv "$dir/$tool.new" "$dir/$tool"
        done
    done
}

# zig_settings <target>: the CMake settings that build with zig for <target>.
zig_settings() {
    local dir="$ROOT/build/zig/$1"
    echo "CMAKE_CXX_COMPILER=$dir/c++" "CMAKE_AR=$dir/ar" "CMAKE_RANLIB=$dir/ranlib" \
        "CMAKE_CXX_COMPILER_AR=$dir/ar" "CMAKE_CXX_COMPILER_RANLIB=$dir/ranlib"
}

# A copy of the tests, the pytest settings and the README in a folder outside
# the source tree, so what they import is what was installed.
outside_copy() {
    local dest=$1
    rm -rf "$dest"
    mkdir -p "$dest"
    cp -r tests pyproject.toml README.md "$dest/"
    find "$dest" -name __pycache__ -prune -exec rm -rf {} +
}

# build_wheel <python> <target> [NAME=VALUE | -C...]...: the wheel of
# <python>'s version for <target>, built with zig in build/wheel-<arch>-<minor>
# (which later builds reuse), then repaired into dist/ as manylinux_2_17:
# auditwheel refuses the tag if any symbol the extension needs is newer.
build_wheel() {
    local python=$1 target=$2
    shift 2
    local arch=${target%%-*} minor
    minor=$(minor_of "$python")
    setup_venv "wheel-$minor" "$python" requirements/wheels.txt
    local unrepaired="$ROOT/build/wheel-$arch-$minor/unrepaired"
    rm -rf "$unrepaired"
    # shellcheck disable=SC2046 # one word per setting
    cmake_settings LUMENO_TESTING=OFF LUMENO_REQUIRE_LTO=ON $(zig_settings "$target") "$@"
    begin "building the $arch wheel for $minor (Release, LTO, zig's clang with static libc++, glibc 2.17)"
    run_build "$ROOT/build/logs/wheel-$arch-$minor.log" \
        "$VENV_PYTHON" -m pip wheel -v --no-deps --no-build-isolation -w "$unrepaired" \
        "-Cbuild-dir=build/wheel-$arch-$minor" "${SETTINGS[@]}" .
    end
    # auditwheel's --plat names only this machine's architecture; for the
    # other, "auto" takes the oldest tag the symbols allow, which
    # tools/check_dist.py then requires to be manylinux_2_17.
    local plat=auto
    [[ $arch != "$(uname -m)" ]] || plat="manylinux_2_17_$arch"
    begin "auditwheel repair for $arch $minor"
    local audit_log="$ROOT/build/logs/auditwheel-$arch-$minor.log"
    PATH="$VENV/bin:$PATH" "$VENV/bin/auditwheel" repair --plat "$plat" \
        --wheel-dir dist "$unrepaired"/*.whl >"$audit_log" 2>&1 || { cat "$audit_log" >&2; false; }
    note "$(grep -o 'dist/[^ ]*\.whl' "$audit_log")"
    end
}

# The aarch64 side: Debian unstable's arm64 CPython of each version, unpacked
# under build/arm64/<minor> (its headers build the wheel, its interpreter
# tests it), run by Debian's statically linked qemu-aarch64, named
# explicitly (no binfmt_misc needed).  The emulator is fetched into
# build/arm64/bin unless QEMU_AARCH64 names one.
ARM64="$ROOT/build/arm64"
QEMU=''
setup_qemu() {
    QEMU=${QEMU_AARCH64:-}
    if [[ -z $QEMU ]]; then
        begin "fetching Debian's qemu-aarch64 into build/arm64/bin"
        tools/cpython-sid-arm64.sh qemu "$ARM64/bin" >&2
        QEMU="$ARM64/bin/qemu-aarch64"
        end
    fi
    note "emulator: $("$QEMU" --version | head -n 1) ($QEMU)"
}

# arm64_python <minor>: Debian's arm64 CPython <minor> in build/arm64/<minor>.
# Returns 3 when Debian ships none of that version.
arm64_python() {
    local minor=$1 status=0
    begin "fetching Debian unstable's arm64 CPython $minor into build/arm64/$minor"
    tools/cpython-sid-arm64.sh "$minor" "$ARM64/$minor" >&2 || status=$?
    if ((status == 3)); then
        end
        return 3
    fi
    ((status == 0)) || { end_failed; die "could not fetch Debian's arm64 CPython $minor"; }
    end
}

# arm64_venv <minor> <folder>: a new virtual environment of the arm64
# interpreter, whose python, python3 and python3.X are scripts that run it
# under the emulator (a program started by the tests, sys.executable
# included, then runs emulated too).  It has no pip: uv installs into it,
# asking the emulated interpreter which wheels it takes.
arm64_venv() {
    local minor=$1 venv=$2 root="$ARM64/$1" name
    rm -rf "$venv"
    "$QEMU" -L "$root" "$root/usr/bin/python$minor" -m venv --without-pip "$venv"
    for name in python python3 "python$minor"; do
        rm -f "$venv/bin/$name"
        printf '#!/bin/sh\nexec "%s" -L "%s" -0 "$0" "%s" "$@"\n' \
            "$QEMU" "$root" "$root/usr/bin/python$minor" >"$venv/bin/$name"
        chmod +x "$venv/bin/$name"
    done
}

cmd_wheels() {
    require_pythons
    rm -rf dist
    mkdir -p dist
    local python minor wheel status
    local -a minors=() arm64_minors=() no_arm64=()
    for python in "${PYTHONS_FOUND[@]}"; do minors+=("$(minor_of "$python")"); done

    # Each wheel unwinds with its target's libgcc_s.so.1 (see CMakeLists.txt):
    # this machine's for x86_64, Debian's arm64 one beside its CPython.
    setup_zig "${PYTHONS_FOUND[-1]}"
    local libgcc_s
    libgcc_s=$(gcc -print-file-name=libgcc_s.so.1)
    [[ -f $libgcc_s ]] || die "no libgcc_s.so.1 for x86_64 (gcc -print-file-name gave $libgcc_s)"
    for python in "${PYTHONS_FOUND[@]}"; do
        build_wheel "$python" x86_64-linux.3.10-gnu.2.17 "LUMENO_UNWINDER=$libgcc_s"
    done

    # Cross-built: the build runs on this machine's interpreter of the same
    # version, with the arm64 headers, file name suffix and platform tag.
    setup_qemu
    for python in "${PYTHONS_FOUND[@]}"; do
        minor=$(minor_of "$python")
        status=0
        arm64_python "$minor" || status=$?
        if ((status == 3)); then
            no_arm64+=("$minor")
            note "no aarch64 wheel for $minor: Debian ships no arm64 CPython $minor to test it with"
            continue
        fi
        _PYTHON_HOST_PLATFORM=linux-aarch64 \
            SETUPTOOLS_EXT_SUFFIX=".cpython-${minor/./}-aarch64-linux-gnu.so" \
            build_wheel "$python" aarch64-linux.3.10-gnu.2.17 \
            CMAKE_SYSTEM_NAME=Linux CMAKE_SYSTEM_PROCESSOR=aarch64 \
            "Python_INCLUDE_DIR=$ARM64/$minor/usr/include/python$minor" \
            "LUMENO_UNWINDER=$ARM64/$minor/usr/lib/aarch64-linux-gnu/libgcc_s.so.1"
        arm64_minors+=("$minor")
    done

    begin "building the sdist"
    "$VENV_PYTHON" -m build --sdist --no-isolation --outdir dist . >"$ROOT/build/logs/sdist.log" 2>&1 ||
        { tail -n 40 "$ROOT/build/logs/sdist.log" >&2; false; }
    end

    begin "checking what is in dist/"
    "$VENV_PYTHON" tools/check_dist.py dist "${minors[@]}"
    "$VENV/bin/twine" check --strict dist/*
    end

    # Each wheel as a user receives it: alone, into a new environment, with
    # no index and no compiler; then the tests from outside the source tree.
    local venv tests
    for python in "${PYTHONS_FOUND[@]}"; do
        minor=$(minor_of "$python")
        wheel=$(printf '%s\n' dist/corvantis-*-cp"${minor/./}"-*_x86_64.whl)
        venv="$ROOT/.venv/installed-$minor" tests="$ROOT/build/installed-$minor"
        begin "installing $(basename "$wheel") alone into a new environment"
        rm -rf "$venv"
        new_venv "$venv" "$python"
        "$venv/bin/python" -m pip install --quiet --no-index --only-binary :all: "$wheel" >&2
        uv_install "$venv/bin/python" -r requirements/pytest.txt
        outside_copy "$tests"
        end
        begin "pytest on the installed wheel, Python $minor"
        if (cd "$tests" && LUMENO_TEST_MODULE=absent run_pytest "$venv/bin/python" -p no:cacheprovider tests)
        then end; else failed "$minor installed wheel"; fi
    done

    # Each aarch64 wheel installed into Debian's arm64 interpreter of its
    # version, and the whole public suite run there under the emulator.
    for minor in "${arm64_minors[@]}"; do
        wheel=$(printf '%s\n' dist/corvantis-*-cp"${minor/./}"-*_aarch64.whl)
        venv="$ROOT/.venv/installed-arm64-$minor" tests="$ROOT/build/installed-arm64-$minor"
        begin "installing $(basename "$wheel") alone into Debian's arm64 CPython $minor (emulated)"
        arm64_venv "$minor" "$venv"
        uv_install "$venv/bin/python" --no-index "$wheel"
        uv_install "$venv/bin/python" -r requirements/pytest.txt
        outside_copy "$tests"
        end
        begin "pytest under qemu-aarch64 on the installed aarch64 wheel, Python $minor"
        if (cd "$tests" && LUMENO_TEST_MODULE=absent run_pytest "$venv/bin/python" -p no:cacheprovider tests)
        then end; else failed "$minor aarch64 installed wheel"; fi
    done

    # The sdist builds from source (with pip's own build isolation, as for a
    # user without our tools) and imports.
    python=${PYTHONS_FOUND[-1]}
    minor=$(minor_of "$python")
    venv="$ROOT/.venv/sdist-$minor"
    begin "installing the sdist into a new environment, Python $minor (a build from source)"
    rm -rf "$venv"
    new_venv "$venv" "$python"
    if run_build "$ROOT/build/logs/sdist-install-$minor.log" \
        "$venv/bin/python" -m pip install -v dist/corvantis-*.tar.gz &&
        (cd / && "$venv/bin/python" -c '
import importlib.metadata, corvantis, corvantis._lumeno_core as core
assert corvantis.native and core.py_get_constant("b3")["value"] == 24.0
assert corvantis.__version__ == core.__version__ == importlib.metadata.version("corvantis")
print("    imported corvantis", corvantis.__version__, "from", corvantis.__file__)'); then
        end
    else
        failed "sdist install"
    fi

    ((${#no_arm64[@]} == 0)) ||
        note "no aarch64 wheel for ${no_arm64[*]}: Debian ships no arm64 CPython of that version to test one"
    finish "dist/: $(cd dist && echo *)"
}

# ---------------------------------------------------------------------------
# Coverage

cmd_coverage() {
    require_pythons
    local python=${PYTHONS_FOUND[-1]} minor
    minor=$(minor_of "$python")
    setup_env coverage "$python" requirements/coverage.txt "gcov, -O0, with the test module" \
        LUMENO_TESTING=ON LUMENO_COVERAGE=ON -Ccmake.build-type=RelWithDebInfo
    local objects="build/coverage-$minor"
    find "$objects" -name '*.gcda' -delete
    begin "the suite (all but the leak loops) on the coverage build, Python $minor"
    if LUMENO_TEST_MODULE=required run_pytest "$VENV_PYTHON" -p no:cacheprovider -q \
        -m "not leaks" tests; then end; else failed "$minor pytest"; fi
    # The code the package ships: the test module's own code is left out.
    # Branches that only exception unwinding takes, and those the compiler
    # marks unreachable, are not counted.
    begin "gcovr: lines and branches of lumeno_core/src"
    "$VENV/bin/gcovr" --root . --object-directory "$objects" \
        --filter 'lumeno_core/src/' --exclude 'lumeno_core/src/testing/' \
        --exclude-throw-branches --exclude-unreachable-branches \
        --txt-metric line --txt-metric branch --txt-summary
    end
    finish "coverage of lumeno_core/src above (counts in $objects)"
}

case "${1:-}" in
    bench) shift; cmd_bench "$@" ;;
    demo) cmd_demo ;;
    test) cmd_test ;;
    check) cmd_check ;;
    format) cmd_format ;;
    lint) cmd_lint ;;
    wheels) cmd_wheels ;;
    coverage) cmd_coverage ;;
    find-pythons)
        find_pythons
        printf '%s\n' "${PYTHON_REPORT[@]}" >&2
        for p in "${PYTHONS_FOUND[@]}"; do echo "$(minor_of "$p") $p"; done
        ((${#PYTHONS_FOUND[@]})) || die "no CPython 3.12 or newer found; searched: $SEARCHED"
        ;;
    find-debug-python)
        status=0
        find_debug_python || status=$?
        printf '%s\n' "${DEBUG_PYTHON_REPORT[@]}" >&2
        ((status == 0)) || die "no CPython debug build found"
        echo "$(minor_of "$DEBUG_PYTHON_FOUND") $DEBUG_PYTHON_FOUND"
        ;;
    *) die "usage: $0 {demo|test|check|lint|format|bench|wheels|coverage|find-pythons|find-debug-python}" ;;
esac
