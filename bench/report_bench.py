#!/usr/bin/env python3
"""The convergence report's reading and checking of both tables, timed
against the study that computes and writes them, side by side in one run.

Usage: report_bench.py PROGRAM [ROUNDS]

PROGRAM is the built convergence_study. Each round runs the study in a
fresh folder (both phases, tables written and synced, console to the null
device), then reads and checks the tables it wrote as the report does
(every row against the methods, computed again), numpy already loaded.
It prints each round's two times and the medians' ratio, check to study,
which must stay below 1: checking a table must cost less than making it.
"""

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "report"))

try:
    from convergence_report import analysis, tables
except ImportError as error:  # numpy, which the report's checking needs
    sys.stderr.write(f"report_bench.py: {sys.executable} cannot import {error.name or error} "
                     f"({error}); run it with a Python that has numpy and matplotlib, "
                     "e.g. /usr/bin/python3\n")
    sys.exit(1)


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: report_bench.py PROGRAM [ROUNDS]\n")
        return 2
    program = str(Path(argv[1]).resolve())
    rounds = int(argv[2]) if len(argv) == 3 else 5
    study_times, check_times = [], []
    for round_ in range(1, rounds + 1):
        with tempfile.TemporaryDirectory() as folder:
            start = time.perf_counter()
            subprocess.run([program], cwd=folder, check=True, stdout=subprocess.DEVNULL)
            study_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            results = analysis.results(tables.read_all(Path(folder)))
            check_times.append(time.perf_counter() - start)
        assert [int(result.n[-1]) for result in results] == [226, 9999]
        print(f"round {round_}: study {study_times[-1]:.3f} s, "
              f"reading and checking {check_times[-1]:.3f} s")
    study, check = statistics.median(study_times), statistics.median(check_times)
    print(f"median: study {study:.3f} s, reading and checking {check:.3f} s, "
          f"ratio {check / study:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
