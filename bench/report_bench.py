#!/usr/bin/env python3
"""The convergence report's reading and checking of both tables, timed
against the study that computes and writes them, side by side in one run.

Usage: report_bench.py PROGRAM [ROUNDS] [--table-rows N]

PROGRAM is the built convergence_study. Each round runs the study in a
fresh folder (both phases, tables written and synced, console to the null
device), then reads and checks the tables it wrote as the report does
(every row against the methods, computed again), numpy already loaded.
It prints each round's two times and the medians' ratio, check to study,
which must stay below 1: checking a table must cost less than making it.

Then the estimator: observed_order on the Heun table's rows from n = 10
(errors as the report recomputes them), 200 of them and 9,990, timed
against one plain least-squares fit of the same rows (np.linalg.lstsq of
log(error) on 1, log h, h and h^2, logs and columns included), the two
interleaved, each the fastest of many calls.
It prints each time and their ratio, which should stay at or below 25 for
200 rows and 30 for 9,990.

Last, the fit of values alone: extrapolate on the Heun values of the same
rows (the study's arithmetic, as the report recomputes it), timed against
observed_order on their errors, the two interleaved. Its ratio should stay
at or below 5.

Then the batches (--batch SERIES, 100 by default; 0 leaves them out):
extrapolate of a field of 10 x SERIES points on 5 halvings against
Richardson's limit over the field written as arrays, and observed_order and
extrapolate of SERIES series of 200 rows against one least-squares fit of
all the series, each the fastest of a few calls; beside each, the batch's
time a series and one call on its first series alone.

And the fit command on a table of N rows (--table-rows, 10^6 by default; 0
leaves it out), a CSV of n, h, error and value as numpy.savetxt writes it:
`convergence_report fit` of its errors and of its values, each run in a
process of its own and timed against pandas' read_csv of the file plus
one plain least-squares fit of its columns (where pandas is there), with
the peak memory each fit adds to a Python that has loaded the report, as a
multiple of the file's size.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "report"))

try:
    import numpy as np

    from convergence_report import analysis, extrapolation, order, sweeps, tables
except ImportError as error:  # numpy, which the report's checking needs
    sys.stderr.write(f"report_bench.py: {sys.executable} cannot import {error.name or error} "
                     f"({error}); run it with a Python that has numpy and matplotlib, "
                     "e.g. /usr/bin/python3\n")
    sys.exit(1)


def fastest(call, calls):
    """The least time of `calls` calls of `call`, in seconds."""
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def plain_fit(h, error):
    """One least-squares fit of log(error) on 1, log h, h and h^2."""
    columns = np.column_stack([np.ones_like(h), np.log(h), h, h * h])
    return np.linalg.lstsq(columns, np.log(error), rcond=None)[0]


def estimator_against_plain_fit(heun):
    """observed_order's time over one plain fit's, on the first 200 and
    all the rows from n = 10 of the Heun table: (rows, seconds, seconds,
    ratio) of each."""
    measured = []
    for rows in (200, None):
        n, error = heun.n[9:][:rows], heun.recomputed_error[9:][:rows]
        h = 4.0 / n
        calls = 400 if rows else 40
        estimator, plain = [], []
        for _ in range(5):  # interleaved, so that a busy moment slows both
            estimator.append(fastest(lambda: order.observed_order(h, error), calls // 10))
            plain.append(fastest(lambda: plain_fit(h, error), calls))
        measured.append((n.size, min(estimator), min(plain), min(estimator) / min(plain)))
    return measured


def values_against_errors(heun):
    """extrapolate's time on the Heun values over observed_order's on
    their errors, the first 200 and all the rows from n = 10: (rows,
    seconds, seconds, ratio) of each."""
    values = sweeps.stepped_end_values(sweeps.heun_step, int(heun.n[-1]))
    measured = []
    for rows in (200, None):
        n, error = heun.n[9:][:rows], heun.recomputed_error[9:][:rows]
        h, value = 4.0 / n, values[n.astype(int) - 1]
        calls = 20 if rows else 4
        fit, errors = [], []
        for _ in range(3):
            fit.append(fastest(lambda: extrapolation.extrapolate(h, value), calls))
            errors.append(fastest(lambda: order.observed_order(h, error), calls))
        measured.append((n.size, min(fit), min(errors), min(fit) / min(errors)))
    return measured


def child_run(command):
    """Runs `command`, its output discarded: (its exit status, seconds, its
    peak resident memory in bytes)."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, seconds, usage.ru_maxrss * 1024


def table_fits(rows, folder):
    """The fit command's time on a table of `rows` rows, of its errors and
    of its values, beside read_csv plus one plain fit, and the peak memory
    each adds over a Python that has loaded the report, as a multiple of
    the file's size: the file's size, then (what, seconds, seconds or
    None, ratio or None, memory ratio) of each."""
    n = np.arange(10, rows + 10)
    h = 4.0 / n
    error = 0.1 * h**4 * (1 + 0.3 * h) + 1e-16 * h
    value = 2.0 + 0.3 * h**3 * (1 + 0.2 * h)
    path = Path(folder) / "table.csv"
    np.savetxt(path, np.column_stack([n, h, error, value]), delimiter=",",
               header="n,h,error,value", comments="", fmt=["%d", "%.17g", "%.17g", "%.17g"])
    size = path.stat().st_size
    report = str(Path(__file__).resolve().parent.parent / "report")
    python = [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
              "from convergence_report import cli, order, extrapolation; import numpy; "
              "sys.exit(cli.run(sys.argv[2:]) if sys.argv[2:] else 0)", report]
    _, _, loaded = child_run(python)
    try:
        import pandas
    except ImportError:
        pandas = None
    measured = []
    for what in ("error", "value"):
        status, fit, peak = child_run(python + ["fit", str(path), "--h", "h", f"--{what}", what])
        assert status == 0, f"the fit of {what}s failed"
        plain = None
        if pandas is not None:
            start = time.perf_counter()
            frame = pandas.read_csv(path)
            plain_fit(frame["h"].to_numpy(), np.abs(frame[what].to_numpy()))
            plain = time.perf_counter() - start
        measured.append((what, fit, plain, fit / plain if plain else None,
                         (peak - loaded) / size))
    return size, measured


def richardson_field(h, field):
    """Richardson's limit of each point of a field on three grids of ratio
    2, written by hand over the whole field as arrays: the baseline of a
    field's batch."""
    fine, middle, coarse = field[0], field[1], field[2]
    order = np.log(np.abs((coarse - middle) / (middle - fine))) / np.log(2)
    return fine + (fine - middle) / (2**order - 1)


def batch_fits(points, series):
    """The batch calls against what a user writes by hand, side by side:
    extrapolate of a field of `points` points on 5 halvings against
    Richardson over the field as arrays; observed_order and extrapolate
    of `series` series of 200 rows (shared h) against one lstsq of all the
    series; beside each, one call on the batch's first series alone.
    (what, seconds, seconds, ratio, series, one call's seconds) of each."""
    rng = np.random.default_rng(63)
    levels = 0.4 / 2.0 ** np.arange(5)
    field = 2 + 0.3 * levels[:, None] ** rng.uniform(1, 4, points)
    h = 4 / np.arange(10, 210)
    orders = rng.uniform(1, 5, series)
    errors = 0.1 * h[:, None] ** orders * (1 + 0.3 * h[:, None])
    values = 2 + errors
    design = np.column_stack([np.ones_like(h), np.log(h), h, h * h])
    measured = []
    for what, batch, baseline, one, count in (
            (f"extrapolate, {points} points x 5 levels", lambda: extrapolation_batch(
                levels, field), lambda: richardson_field(levels[::-1], field[::-1]),
             lambda: extrapolation.extrapolate(levels, field[:, 0]), points),
            (f"observed_order, {series} series x 200 rows", lambda: order_batch(h, errors),
             lambda: np.linalg.lstsq(design, np.log(errors), rcond=None),
             lambda: order.observed_order(h, errors[:, 0]), series),
            (f"extrapolate, {series} series x 200 rows", lambda: extrapolation_batch(h, values),
             lambda: np.linalg.lstsq(design, values, rcond=None),
             lambda: extrapolation.extrapolate(h, values[:, 0]), series)):
        batch_time = fastest(batch, 1)
        plain = fastest(baseline, 20)
        measured.append((what, batch_time, plain, batch_time / plain, count, fastest(one, 5)))
    return measured


def order_batch(h, errors):
    import convergence_report

    return convergence_report.observed_order(h, errors)


def extrapolation_batch(h, values):
    import convergence_report

    return convergence_report.extrapolate(h, values)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="report_bench.py", description="Time the convergence report against the study "
        "that makes its tables, and its estimators against plain fits, side by side.")
    parser.add_argument("program", metavar="PROGRAM", help="the built convergence_study")
    parser.add_argument("rounds", metavar="ROUNDS", nargs="?", type=int, default=5,
                        help="rounds of the study and the report's check (default: 5)")
    parser.add_argument("--batch", metavar="SERIES", type=int, default=100,
                        help="series in the batches timed; 0 leaves them out (default: 100)")
    parser.add_argument("--table-rows", metavar="N", type=int, default=10**6,
                        help="rows of the table the fit command is timed on; 0 leaves it out "
                        "(default: 1000000)")
    arguments = parser.parse_args(argv)
    if arguments.rounds < 1 or arguments.table_rows < 0 or arguments.batch < 0:
        parser.error("ROUNDS must be 1 or more, and N and SERIES 0 or more")
    return arguments


def main(argv):
    arguments = parse_arguments(argv[1:])
    program = str(Path(arguments.program).resolve())
    rounds = arguments.rounds
    if not os.access(program, os.X_OK):
        sys.stderr.write(f"report_bench.py: {program} is no program that can be run\n")
        return 1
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
    for rows, estimator, plain, ratio in estimator_against_plain_fit(results[1]):
        print(f"observed_order of {rows} rows: {estimator * 1e3:.3f} ms, one plain fit "
              f"{plain * 1e3:.4f} ms, ratio {ratio:.0f}")
    for rows, fit, errors, ratio in values_against_errors(results[1]):
        print(f"extrapolate of {rows} values: {fit * 1e3:.1f} ms, observed_order of their "
              f"errors {errors * 1e3:.1f} ms, ratio {ratio:.1f}")
    if arguments.batch:
        for what, batch, plain, ratio, count, one in batch_fits(10 * arguments.batch,
                                                                arguments.batch):
            print(f"{what}: a batch {batch:.2f} s, by hand {plain * 1e3:.3f} ms, "
                  f"ratio {ratio:.0f}; {batch / count * 1e3:.2f} ms a series, one call on "
                  f"its first alone {one * 1e3:.2f} ms")
    if arguments.table_rows:
        with tempfile.TemporaryDirectory() as folder:
            size, measured = table_fits(arguments.table_rows, folder)
        for what, fit, plain, ratio, memory in measured:
            beside = (f", read_csv and one plain fit {plain:.2f} s, ratio {ratio:.1f}" if plain
                      else " (no pandas to time beside it)")
            print(f"fit --{what} of {arguments.table_rows} rows ({size / 1e6:.0f} MB): "
                  f"{fit:.2f} s{beside}; peak memory added {memory:.1f} times the file")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
