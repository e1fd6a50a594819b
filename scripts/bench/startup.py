#!/usr/bin/env python3
"""startup.py [--rounds N] BINARY...: the cost of a run that has nothing to carve.

Each BINARY (a picsifter build) carves an empty file, in turns (alternated runs: a shared
machine drifts), N rounds (default 200), in three forms: the default run (which writes a
report, so takes digests), one with --no-report, and --version. Prints the median wall time and
the median CPU time (user + system, of the process and its threads) of each, in milliseconds.
"""
import argparse
import os
import resource
import statistics
import subprocess
import tempfile
import time


def one_run(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        empty = os.path.join(work, "empty")
        open(empty, "wb").close()
        out = os.path.join(work, "out")
        forms = {
            "file EMPTY": ["file", empty, "-o", out, "-q"],
            "file EMPTY --no-report": ["file", empty, "-o", out, "-q", "--no-report"],
            "--version": ["--version"],
        }
        results = {(b, f): ([], []) for b in args.binaries for f in forms}
        for _ in range(args.rounds):
            for form, extra in forms.items():
                for binary in args.binaries:
                    wall, cpu = one_run([binary] + extra)
                    results[(binary, form)][0].append(wall)
                    results[(binary, form)][1].append(cpu)
        for form in forms:
            for binary in args.binaries:
                walls, cpus = results[(binary, form)]
                print(f"{form:24} {binary:50} wall {statistics.median(walls):6.2f} ms"
                      f"  cpu {statistics.median(cpus):6.2f} ms")


if __name__ == "__main__":
    main()
