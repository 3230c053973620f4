"""The benchmark of corvantis._lumeno_core: every case and its floor timed in
one process, interleaved in rounds in a fresh random order, and reported as
median ratios to floors measured in the same run.

Run it with `make bench`.  It is never run as a test: a time is a fact about
this machine now, not about the code.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from dataclasses import dataclass

import corvantis._lumeno_core as core
from corvantis import _pure

try:
    import corvantis._lumeno_testing as probes
except ImportError:
    sys.exit("the benchmark needs the internal test module (build with LUMENO_TESTING=ON)")

UNROLL = 20  # calls per loop iteration, so the loop itself costs almost nothing
NGEN_TEXT = '{"name":"n_gen","status":"Seed","uncertainty":null,"units":"count","value":3.0}'
NAMES = core.py_list_constants()


@dataclass
class Case:
    label: str
    statement: str  # one call, as user code writes it
    floor: str | None = None  # label of the case it is measured against
    target: float | None = None  # largest ratio allowed
    at_least_faster: tuple[str, float] | None = None  # (slower case, factor)

    def compile(self, namespace: dict[str, object]):
        body = "\n".join(f"        {self.statement}" for _ in range(UNROLL))
        source = f"def run(loops):\n    for _ in range(loops):\n{body}\n"
        scope = dict(namespace)
        exec(compile(source, f"<bench {self.label}>", "exec"), scope)
        return scope["run"]


def make_namespace():
    return {
        "core": core,
        "pure": _pure,
        "probes": probes,
        "json": json,
        "noop": probes.NoopType(),
        "table": {name: float(i) for i, name in enumerate(NAMES)},
        "text": NGEN_TEXT,
        "registry": core.PyFormulasRegistry(),
        "matrix": core.PyCKMMatrix.from_topology(),
        "PyFormulasRegistry": core.PyFormulasRegistry,
        "py_get_constant": core.py_get_constant,
        "py_list_constants": core.py_list_constants,
        "py_list_quarks": core.py_list_quarks,
    }


CASES = [
    # Floors: the least a call of each shape costs here.
    Case("floor: no-op method", "noop.noop(1)"),
    Case("floor: dict.get", 'table.get("n_gen")'),
    Case("floor: json.loads", "json.loads(text)"),
    Case("floor: import json + loads", "probes.json_floor(text)"),
    # The module.
    Case('PyFormulasRegistry.get("n_gen")', 'registry.get("n_gen")', "floor: no-op method", 3.6),
    Case('PyFormulasRegistry.get("sterile_check")', 'registry.get("sterile_check")',
         "floor: no-op method", 4.5),
    Case('py_get_constant("n_gen")', 'py_get_constant("n_gen")', "floor: import json + loads", 1.4),
    Case("py_list_constants()", "py_list_constants()", "floor: no-op method", 120.0,
         ("pure: list_constants()", 2.5)),
    Case("py_list_quarks()", "py_list_quarks()", "floor: no-op method", 35.0),
    Case("is_unitary(0.0)", "matrix.is_unitary(0.0)", "floor: no-op method", 1.6),
    Case("jarlskog()", "matrix.jarlskog()", "floor: no-op method", 1.6),
    Case("PyFormulasRegistry() and release", "PyFormulasRegistry()", "floor: no-op method", 65.0),
    # The package's pure-Python twins, building their tables on every call.
    Case("pure: list_constants()", "pure.list_constants()"),
    Case("pure: list_quarks()", "pure.list_quarks()"),
    Case('pure: get_constant("n_gen")', 'pure.get_constant("n_gen")'),
]


def calibrate(run, budget_ns: float) -> int:
    """Loop count for which one measurement takes about `budget_ns`."""
    loops = 1
    while True:
        start = time.perf_counter_ns()
        run(loops)
        elapsed = time.perf_counter_ns() - start
        if elapsed > budget_ns / 4 or loops >= 1 << 20:
            return max(1, int(loops * budget_ns / max(elapsed, 1)))
        loops *= 4


def measure(rounds: int, budget_ns: float, seed: int | None) -> dict[str, float]:
    namespace = make_namespace()
    runs = {case.label: case.compile(namespace) for case in CASES}
    loops = {label: calibrate(run, budget_ns) for label, run in runs.items()}
    samples: dict[str, list[float]] = {label: [] for label in runs}
    order = list(runs)
    rng = random.Random(seed)
    gc.disable()
    try:
        for _ in range(rounds):
            rng.shuffle(order)  # a fresh order every round
            for label in order:
                start = time.perf_counter_ns()
                runs[label](loops[label])
                elapsed = time.perf_counter_ns() - start
                samples[label].append(elapsed / (loops[label] * UNROLL))
    finally:
        gc.enable()
    return {label: statistics.median(values) for label, values in samples.items()}


def report(medians: dict[str, float]) -> bool:
    all_met = True
    print(f"{'case':<42} {'ns/call':>9} {'floor':<27} {'ratio':>7} {'target':>7}  met")
    for case in CASES:
        ns = medians[case.label]
        if case.floor is None:
            print(f"{case.label:<42} {ns:>9.1f}")
            continue
        ratio = ns / medians[case.floor]
        met = ratio <= case.target
        all_met &= met
        print(f"{case.label:<42} {ns:>9.1f} {case.floor[7:]:<27} {ratio:>7.2f} "
              f"{case.target:>7.2f}  {'yes' if met else 'NO'}")
        if case.at_least_faster:
            slower, factor = case.at_least_faster
            speedup = medians[slower] / ns
            met = speedup >= factor
            all_met &= met
            print(f"{'  ... faster than ' + slower:<42} {'':>9} {'':<27} "
                  f"{speedup:>6.2f}x {'>=' + str(factor) + 'x':>7}  {'yes' if met else 'NO'}")
    twins = [("pure: list_constants()", "py_list_constants()"),
             ("pure: list_quarks()", "py_list_quarks()"),
             ('pure: get_constant("n_gen")', 'py_get_constant("n_gen")')]
    print()
    for pure, native in twins:
        print(f"{native:<28} is {medians[pure] / medians[native]:5.2f}x as fast as its twin {pure}")
    return all_met


def rss_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def memory(total_calls: int) -> None:
    """tracemalloc's peak, and the resident set round by round, over mixed calls."""
    registry = core.PyFormulasRegistry()
    matrix = core.PyCKMMatrix.from_topology()
    mixed = [
        lambda: registry.get("n_gen"), lambda: registry.get("sterile_check"),
        lambda: core.py_get_constant("n_gen"), core.py_list_constants, core.py_list_quarks,
        lambda: matrix.is_unitary(0.0), matrix.jarlskog, core.PyFormulasRegistry,
        lambda: len(registry), core.PyQuarkRegistry, core.PyCKMMatrix.from_topology,
    ]
    rounds = 10
    per_round = total_calls // rounds // len(mixed)

    def one_round():
        for call in mixed:
            for _ in range(per_round):
                call()

    tracemalloc.start()
    one_round()
    gc.collect()
    tracemalloc.reset_peak()
    base, _ = tracemalloc.get_traced_memory()
    one_round()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()

    gc.collect()
    sizes = []
    for _ in range(rounds):
        one_round()
        sizes.append(rss_kib())
    calls = rounds * per_round * len(mixed)
    print(f"memory over {calls:,} mixed calls in {rounds} rounds:")
    print(f"  tracemalloc peak above the live set during a round: {peak - base:,} bytes")
    print(f"  resident set after each round (KiB): {sizes}")
    print(f"  growth beyond the first round: {sizes[-1] - sizes[0]} KiB")


# Resident memory per live instance, and the most each may take.
INSTANCES = 100_000
INSTANCE_TARGETS = [
    ("PyFormulasRegistry()", "core.PyFormulasRegistry()", 4096),
    ("PyQuarkRegistry()", "core.PyQuarkRegistry()", 256),
    ("PyCKMMatrix.from_topology()", "core.PyCKMMatrix.from_topology()", 160),
]


def bytes_per_instance(expression: str) -> float:
    """Growth of the resident set per instance, over INSTANCES live ones, in
    a fresh child so that no memory freed earlier is reused."""
    code = (f"import corvantis._lumeno_core as core, gc, os\n"
            f"def rss():\n"
            f"    with open('/proc/self/statm') as statm:\n"
            f"        return int(statm.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')\n"
            f"keep = [None] * {INSTANCES}\n"
            f"gc.collect()\n"
            f"before = rss()\n"
            f"for i in range({INSTANCES}): keep[i] = {expression}\n"
            f"print((rss() - before) / {INSTANCES})\n")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(child.stdout)


def instance_memory() -> bool:
    print(f"resident memory per instance, over {INSTANCES:,} live ones:")
    all_met = True
    for label, expression, target in INSTANCE_TARGETS:
        size = bytes_per_instance(expression)
        met = size <= target
        all_met &= met
        print(f"  {label:<30} {size:>7,.0f} B   at most {target:>5,} B  {'yes' if met else 'NO'}")
    return all_met


# Entry points whose cost must not depend on the machine, and the module's
# functions that run them, by their whole names (the trailing * takes the
# optimiser's " [clone ...]" suffix).  Callgrind counts only inside these,
# and starts or stops counting at every function whose name matches: the
# bodies these entries run are compiled into them, so nothing inside matches.
MACHINE_INDEPENDENT = [
    ("py_list_constants()", "core.py_list_constants()", ["*::list_constants(_object*, _object*)*"]),
    ("PyFormulasRegistry() and release", "core.PyFormulasRegistry()",
     ["*::new_without_arguments<*>(_typeobject*, _object*, _object*)*",
      "*::dealloc_instance<*>(_object*)*"]),
    ('py_get_constant("n_gen")', 'core.py_get_constant("n_gen")',
     ["*::get_constant(_object*, _object* const*, long, _object*)*"]),
]
HARDWARE_THREADS = (2, 256)
INSTRUCTION_CALLS = 2000


def build_nprocs_shim(folder: str) -> str:
    """Compiles the preload that fakes the processor count glibc reports."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_nprocs.c")
    shim = os.path.join(folder, "fake_nprocs.so")
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", source, "-o", shim], check=True)
    return shim


def instructions_per_call(statement: str, functions: list[str], threads: int, shim: str) -> float:
    """Instructions callgrind counts inside `functions` per call of `statement`,
    in a child that sees `threads` hardware threads."""
    code = (f"import corvantis._lumeno_core as core\n"
            f"for _ in range({INSTRUCTION_CALLS}): {statement}\n")
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    command += [f"--toggle-collect={function}" for function in functions]
    command += [sys.executable, "-c", code]
    env = {**os.environ, "LD_PRELOAD": shim, "LUMENO_FAKE_NPROCS": str(threads)}
    child = subprocess.run(command, env=env, capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", child.stderr)
    if child.returncode != 0 or found is None:
        raise RuntimeError(f"callgrind failed on {statement}:\n{child.stderr[-2000:]}")
    return int(found.group(1)) / INSTRUCTION_CALLS


def machine_independence() -> bool:
    """Instruction counts per call as the process sees 2 and 256 hardware
    threads: equal within 2% for every case, or the check fails."""
    if shutil.which("valgrind") is None:
        print("instruction counts: NOT MEASURED, valgrind is not installed")
        return False
    print("instructions per call (callgrind), as the process sees "
          f"{HARDWARE_THREADS[0]} and {HARDWARE_THREADS[1]} hardware threads:")
    print(f"{'case':<36} {HARDWARE_THREADS[0]:>9} {HARDWARE_THREADS[1]:>11} {'ratio':>7}  "
          "equal within 2%")
    all_equal = True
    with tempfile.TemporaryDirectory() as folder:
        shim = build_nprocs_shim(folder)
        for label, statement, functions in MACHINE_INDEPENDENT:
            few, many = (instructions_per_call(statement, functions, threads, shim)
                         for threads in HARDWARE_THREADS)
            ratio = many / few
            equal = abs(ratio - 1.0) <= 0.02
            all_equal &= equal
            print(f"{label:<36} {few:>9,.0f} {many:>11,.0f} {ratio:>6.3f}x  "
                  f"{'yes' if equal else 'NO'}")
    return all_equal


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=201)
    parser.add_argument("--budget-us", type=float, default=400.0,
                        help="time of one measurement of one case")
    parser.add_argument("--calls", type=int, default=1_000_000, help="mixed calls for memory")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--no-instructions", action="store_true",
                        help="skip the instruction counts at 2 and 256 hardware threads")
    args = parser.parse_args()

    print(f"corvantis._lumeno_core {core.__version__} on Python {sys.version.split()[0]}; "
          f"{args.rounds} rounds, medians")
    met = report(measure(args.rounds, args.budget_us * 1000, args.seed))
    print()
    memory(args.calls)
    print()
    met &= instance_memory()
    print()
    if not args.no_instructions:
        met &= machine_independence()
        print()
    print("every target met" if met else "SOME TARGETS MISSED (marked NO above)")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
