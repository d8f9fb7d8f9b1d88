#!/usr/bin/env python3
"""Convergence report for the study's two tables.

Reads RK4.txt and HEUN.txt from a folder, prints each method's observed order
of convergence, the work each needs to get below an error of 1e-5 and a
convergence table, and draws the error against the step size and against the
work into one picture.
"""

import argparse
import contextlib
import errno
import importlib.util
import math
import os
import re
import signal
import stat
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

PROGRAM = "convergence_report"

INTERVAL_LENGTH = 4.0
# The tables print 8 decimals; from 1e-5 up, that rounding moves an error by
# at most 0.05%, so only errors from here up are fitted.
RESOLVED_ERROR = 1e-5
RESOLVED_ERROR_TEXT = "1e-5"
# Fitted and tabulated: n = 10, 20, 40, ..., evenly spaced in log h, and
# from n = 10 on each method is in its asymptotic range.
FIRST_FIT_N = 10
FEWEST_FIT_ROWS = 3

PICTURE_FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
REQUIRED_MODULES = ("numpy", "matplotlib")


@dataclass(frozen=True)
class Method:
    name: str  # as the study names it, and its table NAME.txt
    evaluations_per_step: int  # right-hand side calls per step
    n_limit: int  # the study's bound: n runs while below it
    colour: str
    marker: str

    @property
    def table_name(self):
        return f"{self.name}.txt"


METHODS = (
    Method("RK4", 4, 1000, "tab:blue", "o"),
    Method("HEUN", 2, 10000, "tab:red", "s"),
)

# One row as the study writes it: "n<TAB>y<TAB>error<TAB>" and LF, or CR LF
# as the Windows build writes it; y and the error plain decimals, the error
# without a sign.
ROW = re.compile(rb"([1-9][0-9]*)\t(-?[0-9]+(?:\.[0-9]+)?)\t([0-9]+(?:\.[0-9]+)?)\t\r?\n")
# No row the study writes is longer: n below 10000, y and the error below
# 1000 with 8 decimals, three tabs, CR LF.
LONGEST_ROW = len(b"9999\t-999.99999999\t999.99999999\t\r\n")


class Refusal(Exception):
    """A condition the report cannot go on from; its text is the message."""


@dataclass
class Table:
    n: "numpy.ndarray"
    y: "numpy.ndarray"
    error: "numpy.ndarray"


def missing_modules():
    return [name for name in REQUIRED_MODULES if importlib.util.find_spec(name) is None]


def interpreter_message(missing):
    names = " and ".join(missing)
    return (
        f"{sys.executable} cannot import {names}; install "
        f"{'them' if len(missing) > 1 else 'it'} for that interpreter "
        f"(Debian: apt-get install {' '.join('python3-' + m for m in missing)}, "
        f"for /usr/bin/python3; elsewhere: {sys.executable} -m pip install {' '.join(missing)}) "
        "or run the report with a Python that has them"
    )


def read_table_bytes(path, method):
    """The bytes of a table, refused at once if it is no regular file or is
    larger than any table the study writes."""
    largest = (method.n_limit - 1) * LONGEST_ROW
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror}") from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise Refusal(f"{path} is not a result table: not a regular file")
        if status.st_size > largest:
            raise Refusal(
                f"{path} is not a result table: {status.st_size} bytes, "
                f"more than the {largest} of the largest {method.name} table"
            )
        with open(descriptor, "rb", closefd=False) as table:
            return table.read(largest + 1)
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror}") from None
    finally:
        os.close(descriptor)


def parse_table(data, path, method):
    """Rows n = 1, 2, 3, ... of a table's bytes; refuses at the first row
    that is not as the study writes it."""
    import numpy as np

    if not data:
        raise Refusal(f"{path} is empty")
    values = []
    position = 0
    while position < len(data):
        row = len(values) + 1
        match = ROW.match(data, position)
        if match is None:
            if b"\n" not in data[position:]:
                raise Refusal(f"{path} is cut off: row {row} is incomplete")
            raise Refusal(f'{path}, row {row}: not "n<TAB>y<TAB>error<TAB>"')
        n_text, y_text, error_text = match.groups()
        if int(n_text) != row:
            raise Refusal(f"{path}, row {row}: n is {n_text.decode()}, not {row}")
        if row >= method.n_limit:
            raise Refusal(f"{path}, row {row}: n is not below the study's bound of {method.n_limit}")
        y, error = float(y_text), float(error_text)
        if not (math.isfinite(y) and math.isfinite(error)):
            raise Refusal(f"{path}, row {row}: a number too large for a double")
        values.append((row, y, error))
        position = match.end()
    n, y, error = np.array(values).T
    return Table(n=n, y=y, error=error)


def read_table(folder, method):
    path = folder / method.table_name
    return parse_table(read_table_bytes(path, method), path, method)


@dataclass
class Convergence:
    """What the report says of one method."""

    method: Method
    table: Table
    fit_n: "numpy.ndarray"  # the rows n = 10, 20, 40, ... with a resolved error
    fit_error: "numpy.ndarray"
    order: float
    intercept: float  # of log(error) against log(h)
    first_resolved_n: int  # first n with an error below 1e-5, or 0


def analyse(method, table, path):
    import numpy as np

    multiple = table.n / FIRST_FIT_N
    doubling = (table.n >= FIRST_FIT_N) & (table.n % FIRST_FIT_N == 0)
    doubling &= np.log2(np.where(doubling, multiple, 1.0)) % 1 == 0
    fitted = doubling & (table.error >= RESOLVED_ERROR)
    if np.count_nonzero(fitted) < FEWEST_FIT_ROWS:
        raise Refusal(
            f"{path} has fewer than {FEWEST_FIT_ROWS} rows with n = 10, 20, 40, ... "
            f"and error >= {RESOLVED_ERROR_TEXT} to fit"
        )
    fit_n, fit_error = table.n[fitted], table.error[fitted]
    order, intercept = np.polyfit(np.log(INTERVAL_LENGTH / fit_n), np.log(fit_error), 1)
    below = table.n[table.error < RESOLVED_ERROR]
    return Convergence(
        method=method,
        table=table,
        fit_n=fit_n,
        fit_error=fit_error,
        order=float(order),
        intercept=float(intercept),
        first_resolved_n=int(below[0]) if below.size else 0,
    )


def summary_lines(results):
    lines = [
        f"{r.method.name} observed order: {r.order:.2f} "
        f"(fit over n = {FIRST_FIT_N} to {int(r.fit_n[-1])}, doubling)"
        for r in results
    ]
    for r in results:
        if r.first_resolved_n:
            lines.append(
                f"{r.method.name} reaches an error below {RESOLVED_ERROR_TEXT} at "
                f"n = {r.first_resolved_n}: "
                f"{r.method.evaluations_per_step * r.first_resolved_n} slope evaluations"
            )
        else:
            lines.append(
                f"{r.method.name} does not reach an error below {RESOLVED_ERROR_TEXT} "
                f"within its {r.table.n.size} rows"
            )
    return lines


def convergence_table_lines(result):
    """The fitted rows as a numerical analyst tabulates them: each error's
    ratio to the previous one and the local order log2 of that ratio."""
    import numpy as np

    lines = [
        f"{result.method.name} convergence",
        f"{'n':>6}  {'h':>10}  {'error':>12}  {'ratio':>8}  {'order':>6}",
    ]
    ratios = result.fit_error[:-1] / result.fit_error[1:]
    for row, (n, error) in enumerate(zip(result.fit_n, result.fit_error)):
        line = f"{int(n):>6}  {INTERVAL_LENGTH / n:>10.7f}  {error:>12.8f}"
        if row > 0:
            ratio = ratios[row - 1]
            line += f"  {ratio:>8.3f}  {np.log2(ratio):>6.3f}"
        lines.append(line)
    return lines


def report_text(results):
    lines = summary_lines(results)
    for result in results:
        lines += [""] + convergence_table_lines(result)
    return "\n".join(lines) + "\n"


def draw(results, output, picture_format):
    """Both panels, written to the open binary file `output`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    # Text stays text in an SVG, and its ids do not change from run to run.
    plt.rcParams.update(
        {"svg.fonttype": "none", "svg.hashsalt": PROGRAM, "font.size": 11}
    )
    figure, (by_step, by_work) = plt.subplots(1, 2, figsize=(14, 6.5))
    figure.suptitle(
        r"Convergence on $y' = 4\,e^{0.8x} - 0.5\,y$, $y(0) = 2$: error at $x = 4$"
    )
    for result in results:
        method, table = result.method, result.table
        # Markers evenly spaced in log n: every row would bury the line.
        marked = np.unique(np.geomspace(1, table.n.size, 30).astype(int)) - 1
        style = dict(
            color=method.colour, marker=method.marker, markersize=4, linewidth=1.2,
            markevery=list(marked),
        )
        by_step.loglog(
            INTERVAL_LENGTH / table.n,
            table.error,
            label=f"{method.name} (observed order {result.order:.2f})",
            **style,
        )
        by_work.loglog(method.evaluations_per_step * table.n, table.error, **style)
        # A reference line of the method's ideal order, a decade below its fit.
        order = round(result.order)
        h = INTERVAL_LENGTH / np.array([table.n[-1], 1.0])
        by_step.loglog(
            h,
            np.exp(result.intercept) / 10 * h**order,
            color="0.3",
            linestyle="--" if order == 4 else ":",
            linewidth=1,
            label=f"slope {order}",
        )
        if result.first_resolved_n:
            work = method.evaluations_per_step * result.first_resolved_n
            by_work.plot(
                work, RESOLVED_ERROR, marker="o", markersize=11, fillstyle="none",
                color=method.colour, linestyle="none",
            )
            by_work.annotate(
                f"{work}", (work, RESOLVED_ERROR), xytext=(8, 8), textcoords="offset points",
                color=method.colour,
            )
    by_work.axhline(RESOLVED_ERROR, color="0.3", linestyle=":", linewidth=1)

    by_step.set_title("Error against step size")
    by_step.set_xlabel("step size h = 4 / n")
    by_work.set_title(f"Error against work (dotted: error {RESOLVED_ERROR_TEXT})")
    by_work.set_xlabel("slope evaluations = rhs calls (4 n for RK4, 2 n for HEUN)")
    for axes in (by_step, by_work):
        axes.set_ylabel(r"absolute error $|y_{exact}(4) - y_n|$")
        axes.grid(True, which="major", alpha=0.4)
        axes.margins(0.04)
    handles, labels = by_step.get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=len(labels), frameon=False)
    # Fixed margins: an automatic layout would take half the report's time.
    figure.subplots_adjust(left=0.06, right=0.985, top=0.87, bottom=0.17, wspace=0.18)
    figure.savefig(output, format=picture_format, metadata=reproducible_metadata(picture_format))
    plt.close(figure)


def reproducible_metadata(picture_format):
    # No creation date, so the same tables give the same picture.
    return {"svg": {"Date": None}, "pdf": {"CreationDate": None}}.get(picture_format)


# Signals that remove a picture being written before they end the process.
TERMINATION_SIGNALS = tuple(
    getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)
)


class Terminated(BaseException):
    def __init__(self, signal_number):
        super().__init__(signal_number)
        self.signal_number = signal_number


def raise_terminated(signal_number, _frame):
    raise Terminated(signal_number)


@contextlib.contextmanager
def termination_signals_blocked():
    """Holds termination signals back while a temporary file is created and
    its name recorded, so that none can leave it behind unnamed."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, TERMINATION_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def sync_folder(folder):
    """Makes a rename in `folder` durable, where folders can be synced."""
    if os.name != "posix":
        return
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_picture(results, picture, picture_format):
    """Writes the picture beside its name and renames it into place once
    complete and synced; on any failure or termination signal the temporary
    file goes and whatever stood at `picture` stays as it was."""
    folder = picture.parent
    if picture.is_dir() and not picture.is_symlink():
        raise Refusal(f"cannot write {picture}: Is a directory")
    temporary = None
    try:
        with termination_signals_blocked():
            try:
                descriptor, temporary = tempfile.mkstemp(
                    prefix=f".{picture.name}.", suffix=".incomplete", dir=folder
                )
            except OSError as error:
                raise Refusal(f"cannot write {picture}: {error.strerror}") from None
        try:
            with os.fdopen(descriptor, "wb") as output:
                draw(results, output, picture_format)
                output.flush()
                os.fsync(output.fileno())
            # mkstemp makes the file private; the picture gets the usual mode.
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
            os.replace(temporary, picture)
            temporary = None
            sync_folder(folder)
        except OSError as error:
            raise Refusal(f"cannot write {picture}: {error.strerror or error}") from None
    finally:
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description=(
            "Reads the convergence study's tables RK4.txt and HEUN.txt from FOLDER, "
            "prints each method's observed order of convergence (least-squares "
            "slope of log error against log h over n = 10, 20, 40, ... while the "
            f"error is at least {RESOLVED_ERROR_TEXT}), the work each method needs "
            f"to get below {RESOLVED_ERROR_TEXT} and a convergence table per "
            "method, and draws the error against the step size and against the "
            "work into PICTURE."
        ),
        epilog=(
            "Exit status: 0 when the report and the picture are complete, 1 when a "
            "table is refused or the picture cannot be written (the message names "
            "the file; an earlier picture is left as it was), 2 for a wrong command line."
        ),
    )
    parser.add_argument(
        "folder", nargs="?", default=".", type=Path, metavar="FOLDER",
        help="folder holding RK4.txt and HEUN.txt (default: the current folder)",
    )
    parser.add_argument(
        "-o", "--output", type=Path, metavar="PICTURE",
        help=(
            "picture to write (default: FOLDER/convergence.svg); its suffix "
            "picks the format: .svg, .png or .pdf"
        ),
    )
    arguments = parser.parse_args(argv)
    if arguments.output is None:
        arguments.output = arguments.folder / "convergence.svg"
    if arguments.output.suffix.lower() not in PICTURE_FORMATS:
        parser.error(
            f"argument -o/--output: {arguments.output} does not end in "
            + ", ".join(PICTURE_FORMATS)
        )
    return arguments


def say_error(message):
    sys.stderr.write(f"{PROGRAM}: {message}\n")
    sys.stderr.flush()


def write_console(text):
    """Writes the report; returns the error if the console cannot take it."""
    if sys.stdout is None:  # started with standard output closed
        return OSError(errno.EBADF, os.strerror(errno.EBADF))
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        # Later writes, and Python's own flush at exit, go nowhere.
        with contextlib.suppress(OSError):
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
        return error
    return None


def run(argv):
    arguments = parse_arguments(argv)
    missing = missing_modules()
    if missing:
        say_error(interpreter_message(missing))
        return 1
    picture_format = PICTURE_FORMATS[arguments.output.suffix.lower()]
    try:
        results = []
        for method in METHODS:
            table = read_table(arguments.folder, method)
            results.append(analyse(method, table, arguments.folder / method.table_name))
        console_error = write_console(report_text(results))
        write_picture(results, arguments.output, picture_format)
    except Refusal as refusal:
        say_error(str(refusal))
        return 1
    except ImportError as error:
        say_error(interpreter_message([error.name or str(error)]))
        return 1
    if console_error is not None:
        say_error(f"cannot write the report to standard output: {console_error.strerror}")
        return 1
    return 0


def main():
    # Names that are not valid text (a folder's bytes) are shown escaped,
    # never as a traceback.
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="backslashreplace")
    for signal_number in TERMINATION_SIGNALS:
        if signal.getsignal(signal_number) is not signal.SIG_IGN:
            signal.signal(signal_number, raise_terminated)
    try:
        status = run(sys.argv[1:])
    except Terminated as terminated:
        # The temporary file is gone; end by the same signal.
        signal.signal(terminated.signal_number, signal.SIG_DFL)
        os.kill(os.getpid(), terminated.signal_number)
        status = 128 + terminated.signal_number
    sys.exit(status)


if __name__ == "__main__":
    main()
