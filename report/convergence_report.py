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
import logging
import os
import re
import signal
import stat
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # numpy is imported where it is used, once it is known to be there
    import numpy

PROGRAM = "convergence_report"
# The installed copy carries the project's version here; from the source tree
# it is read from the VERSION file at the top of the repository.
VERSION = None

INTERVAL_LENGTH = 4.0
TOLERANCE = 1e-8  # the study ends a sweep at the first error below this
PRINTED_UNIT = 1e-8  # the tables print 8 decimals: an error is known to half of this
COARSE_ERROR = 1e-7  # below this, that rounding moves an error by 5% or more
# From 1e-5 up, the rounding moves an error by at most 0.05%: only errors from
# here up are fitted, and the work is read off here.
RESOLVED_ERROR = 1e-5
RESOLVED_ERROR_TEXT = "1e-5"
# Fitted and tabulated: n = 10, 20, 40, ..., evenly spaced in log h; from
# n = 10 on each method is in its asymptotic range.
FIRST_FIT_N = 10
FEWEST_FIT_ROWS = 3

PICTURE_FORMATS = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
TERMINATION_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                       if hasattr(signal, name)]


@dataclass(frozen=True)
class Method:
    name: str  # as the study names it: its table is NAME.txt
    label: str  # as people write it
    order: int  # the method's order of convergence, in theory
    evaluations_per_step: int  # right-hand side calls per step
    n_limit: int  # the study's bound: n runs while below it
    colour: str


METHODS = (Method("RK4", "RK4", 4, 4, 1000, "tab:blue"),
           Method("HEUN", "Heun", 2, 2, 10000, "tab:red"))

# One row as the study writes it, "%.0f\t%.8f\t%.8f\t" and LF, or CR LF as
# the Windows build writes it. No n has more than five digits, no y and no
# error more than three before the point.
ROW = re.compile(rb"([1-9][0-9]{0,4})\t(-?[0-9]{1,3}\.[0-9]{8})\t([0-9]{1,3}\.[0-9]{8})\t\r?\n")
LONGEST_ROW = len(b"99999\t-999.99999999\t999.99999999\t\r\n")


class Refusal(Exception):
    """A condition the report cannot go on from; its text is the message."""


@dataclass
class Convergence:
    """What the report says of one method."""

    method: Method
    error: "numpy.ndarray"  # of the rows n = 1, 2, 3, ...
    fit_n: "numpy.ndarray"  # the rows n = 10, 20, 40, ... with a resolved error
    fit_error: "numpy.ndarray"
    order: float  # slope of log(error) against log(h) over those rows
    first_resolved_n: int  # the first n with an error below 1e-5, or 0


def version():
    version_file = Path(__file__).resolve().parent.parent / "VERSION"
    return VERSION or (version_file.read_text().strip() if version_file.is_file() else "unknown")


def import_libraries():
    """numpy and matplotlib with its font cache, or a refusal that names the
    package that failed (never the picture), why, and what to install."""
    # matplotlib's notes (a font cache it could not save, a temporary cache
    # folder it made) are not the report's business: they cost no picture.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    failures = []
    for package, modules in (("numpy", ["numpy"]),
                             ("matplotlib", ["matplotlib.figure", "matplotlib.font_manager"])):
        try:
            if failures:  # matplotlib needs numpy: say only whether it is there at all
                if importlib.util.find_spec(package) is None:
                    raise ImportError(f"No module named '{package}'")
                continue
            for module in modules:
                importlib.import_module(module)
        except ImportError as error:
            failures.append((package, error))
        except Exception as error:  # for matplotlib, no usable cache or temporary folder
            advice = (" (set MPLCONFIGDIR to a writable folder)" if isinstance(error, OSError)
                      else "")
            raise Refusal(f"{package} cannot start: {error}{advice}") from None
    if failures:
        packages = [package for package, _ in failures]
        them = "them" if len(packages) > 1 else "it"
        raise Refusal(
            f"{sys.executable} cannot import "
            + " and ".join(f"{package} ({error})" for package, error in failures)
            + f"; install {them} for that interpreter (Debian: apt-get install "
            + " ".join(f"python3-{package}" for package in packages)
            + f", for /usr/bin/python3; elsewhere: {sys.executable} -m pip install "
            + " ".join(packages) + f") or run the report with a Python that has {them}")


def read_table(folder, method):
    """The errors of a table's rows, refused unless it is a whole table as
    the study writes it. Anything larger than the study's largest table is
    refused before it is read."""
    path = folder / f"{method.name}.txt"
    largest = (method.n_limit - 1) * LONGEST_ROW
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        descriptor = os.open(path, flags)  # non-blocking: a FIFO must not hang the report
    except OSError as error:
        missing = error.errno == errno.ENOENT and folder.is_dir()
        advice = f" (run convergence_study in {folder} first)" if missing else ""
        raise Refusal(f"cannot read {path}: {error.strerror}{advice}") from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise Refusal(f"{path} is not a result table: not a regular file")
        if status.st_size > largest:
            raise Refusal(f"{path} is not a result table: {status.st_size} bytes, "
                          f"more than the {largest} of the largest {method.name} table")
        with open(descriptor, "rb", closefd=False) as table:
            data = table.read(largest + 1)
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror}") from None
    finally:
        os.close(descriptor)
    return parse_table(data, path, method)


def parse_table(data, path, method):
    """The errors of the rows n = 1, 2, 3, ... of a table's bytes."""
    import numpy as np

    if not data:
        raise Refusal(f"{path} is empty")
    errors = []
    position = 0
    while position < len(data):
        row = len(errors) + 1
        match = ROW.match(data, position)
        if match is None:
            if b"\n" not in data[position:]:
                raise Refusal(f"{path} is cut off: row {row} is incomplete")
            raise Refusal(f'{path}, row {row}: not "n<TAB>y<TAB>error<TAB>" as the study '
                          "writes it")
        if int(match[1]) != row:
            raise Refusal(f"{path}, row {row}: n is {match[1].decode()}, not {row}")
        if row >= method.n_limit:
            raise Refusal(f"{path}, row {row}: n is not below the study's bound of "
                          f"{method.n_limit}")
        errors.append(float(match[3]))
        position = match.end()
    # The study ends a table at the first row whose error is below 1e-8, or
    # at its bound. A printed error is the true one to within half a unit.
    error = np.array(errors)
    surely_below = error + PRINTED_UNIT / 2 < TOLERANCE
    if surely_below[:-1].any():
        raise Refusal(f"{path}, row {np.argmax(surely_below) + 1}: the error is below 1e-8, "
                      "where the study ends its table, yet more rows follow")
    maybe_below = error[-1] - PRINTED_UNIT / 2 < TOLERANCE
    if error.size < method.n_limit - 1 and not maybe_below:
        raise Refusal(f"{path} ends at row {error.size} before the study would have ended it")
    return error


def analyse(method, error, path):
    import numpy as np

    # Rows are n = 1, 2, 3, ..., so n = 10, 20, 40, ... is row index n - 1.
    doubling = (FIRST_FIT_N * 2**k for k in range(error.size.bit_length()))
    fit_n = np.array([n for n in doubling if n <= error.size and error[n - 1] >= RESOLVED_ERROR],
                     dtype=int)
    if fit_n.size < FEWEST_FIT_ROWS:
        raise Refusal(f"{path} has fewer than {FEWEST_FIT_ROWS} rows with n = 10, 20, 40, ... "
                      f"and error >= {RESOLVED_ERROR_TEXT} to fit")
    fit_error = error[fit_n - 1]
    order = np.polyfit(np.log(INTERVAL_LENGTH / fit_n), np.log(fit_error), 1)[0]
    below = np.flatnonzero(error < RESOLVED_ERROR)
    first_resolved_n = int(below[0]) + 1 if below.size else 0
    return Convergence(method, error, fit_n.astype(float), fit_error, float(order),
                       first_resolved_n)


def report_text(results):
    import numpy as np

    lines = [f"{r.method.name} observed order: {r.order:.2f} "
             f"(fit over n = {FIRST_FIT_N} to {int(r.fit_n[-1])}, doubling)" for r in results]
    for r in results:
        if r.first_resolved_n:
            work = r.method.evaluations_per_step * r.first_resolved_n
            lines.append(f"{r.method.name} reaches an error below {RESOLVED_ERROR_TEXT} at "
                         f"n = {r.first_resolved_n}: {work} slope evaluations")
        else:
            lines.append(f"{r.method.name} does not reach an error below {RESOLVED_ERROR_TEXT} "
                         f"within its {r.error.size} rows")
    # The fitted rows as a numerical analyst tabulates them: each error's
    # ratio to the one before and the local order, log2 of that ratio.
    for r in results:
        lines += ["", f"{r.method.name} convergence",
                  f"{'n':>6}  {'h':>10}  {'error':>12}  {'ratio':>8}  {'order':>6}"]
        for row, (n, error) in enumerate(zip(r.fit_n, r.fit_error)):
            line = f"{int(n):>6}  {INTERVAL_LENGTH / n:>10.7f}  {error:>12.8f}"
            if row > 0:
                ratio = r.fit_error[row - 1] / error
                line += f"  {ratio:>8.3f}  {np.log2(ratio):>6.3f}"
            lines.append(line)
    return "\n".join(lines) + "\n"


def reference_line(result):
    """The step sizes and errors of a line with the method's theoretical
    slope, to lay beside its fitted rows: over their range of h, widened to a
    decade about its middle where it is shorter, and a factor 6 below the
    fit's mean point in log-log, so that it touches none of them."""
    import numpy as np

    fit_h = INTERVAL_LENGTH / result.fit_n
    widening = 10 ** (max(1.0 - np.log10(fit_h.max() / fit_h.min()), 0.0) / 2)
    h = np.array([fit_h.min() / widening, fit_h.max() * widening])
    middle = np.exp(np.log(fit_h).mean())
    anchor = np.exp(np.log(result.fit_error).mean()) / 6
    return h, anchor * (h / middle) ** result.method.order


def draw(results, output, picture_format):
    """Both panels, written to the open binary file `output`."""
    import matplotlib
    import numpy as np
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    # Text stays text in an SVG, and its ids do not change from run to run.
    style = {"svg.fonttype": "none", "svg.hashsalt": PROGRAM, "font.size": 11}
    with matplotlib.rc_context(style):
        figure = Figure(figsize=(14, 7))
        by_step, by_work = figure.subplots(1, 2, sharey=True)
        figure.suptitle(r"Convergence on $y' = 4\,e^{0.8x} - 0.5\,y$, $y(0) = 2$: error at $x = 4$")
        for axes in (by_step, by_work):
            axes.axhline(RESOLVED_ERROR, color="black", linestyle=":", linewidth=1.2)
        for r in results:
            method, n = r.method, np.arange(1, r.error.size + 1)
            shown = r.error > 0  # a log scale has no place for an error printed as 0
            for axes, scale in ((by_step, lambda n: INTERVAL_LENGTH / n),
                                (by_work, lambda n: method.evaluations_per_step * n)):
                axes.loglog(scale(n[shown]), r.error[shown], color=method.colour, linewidth=1.4)
                # Filled and on top: a fitted row stands out even on the 1e-5 line.
                axes.loglog(scale(r.fit_n), r.fit_error, linestyle="none", marker="o",
                            markersize=6.5, markerfacecolor=method.colour,
                            markeredgecolor="white", zorder=3, color=method.colour)
            by_step.loglog(*reference_line(r), color=method.colour, linestyle=(0, (6, 3)),
                           linewidth=1, alpha=0.8)
            if r.first_resolved_n:
                # Marked on the axis, below the curve: nothing covers a row.
                work = method.evaluations_per_step * r.first_resolved_n
                by_work.plot(work, 0, marker="^", markersize=9, color=method.colour,
                             transform=by_work.get_xaxis_transform(), clip_on=False)
                by_work.annotate(f"{work}", (work, 0), xycoords=by_work.get_xaxis_transform(),
                                 xytext=(7, 5), textcoords="offset points", color=method.colour)
        by_step.set(title="Error against step size", xlabel="step size h = 4 / n",
                    ylabel=r"absolute error $|y_{exact}(4) - y_n|$")
        by_work.set(title=f"Error against work (marked: the work to reach {RESOLVED_ERROR_TEXT})",
                    xlabel="slope evaluations (4 n for RK4, 2 n for Heun)")
        for axes in (by_step, by_work):
            axes.grid(True, which="major", alpha=0.4)
            axes.margins(0.04)
        bottom, top = by_step.get_ylim()
        for axes in (by_step, by_work):
            axes.axhspan(bottom, COARSE_ERROR, color="0.88", zorder=0)
        by_step.set_ylim(bottom, top)
        # One short legend below both panels.
        grey = "0.35"
        entries = [(Line2D([], [], color=r.method.colour, linewidth=1.4),
                    f"{r.method.label}, order {r.order:.2f}") for r in results]
        entries += [
            (Line2D([], [], linestyle="none", marker="o", markersize=6.5, color=grey,
                    markeredgecolor="white"), "fitted rows"),
            (Line2D([], [], color=grey, linestyle=(0, (6, 3)), linewidth=1),
             "slopes " + " and ".join(str(r.method.order) for r in results)),
            (Line2D([], [], color="black", linestyle=":", linewidth=1.2),
             f"error {RESOLVED_ERROR_TEXT}"),
            (Patch(color="0.88"), "below 1e-7: coarse at 8 decimals"),
        ]
        figure.legend(*zip(*entries), loc="lower center", ncol=3, frameon=False)
        # Fixed margins: an automatic layout would take half the report's time.
        figure.subplots_adjust(left=0.06, right=0.985, top=0.89, bottom=0.2, wspace=0.06)
        # No creation date, so the same tables give the same picture.
        metadata = {"svg": {"Date": None}, "pdf": {"CreationDate": None}}.get(picture_format)
        figure.savefig(output, format=picture_format, metadata=metadata)


def sync_folder(folder):
    """Makes a rename in `folder` durable, where folders can be synced (a
    file system that cannot sync a folder says EINVAL)."""
    if os.name == "posix":
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        except OSError as error:
            if error.errno != errno.EINVAL:
                raise
        finally:
            os.close(descriptor)


terminated_by = None  # the termination signal that came while the picture was written


def hold_termination(signal_number, _frame):
    global terminated_by
    terminated_by = terminated_by or signal_number


def write_picture(results, picture, picture_format):
    """Writes the picture beside its name and renames it into place once
    complete and synced; on any failure the temporary file goes and whatever
    stood at `picture` stays. A termination signal meanwhile is held: the
    picture is not put in place, and once the temporary file is gone the
    report ends by that signal. Holding it, rather than raising from the
    handler, means that no cleanup can be cut short."""
    try:
        if picture.is_dir() and not picture.is_symlink():
            raise Refusal(f"cannot write {picture}: Is a directory")
    except OSError as error:  # a folder that may not be searched, a name too long
        raise Refusal(f"cannot write {picture}: {error.strerror}") from None
    previous = {number: signal.getsignal(number) for number in TERMINATION_SIGNALS}
    for number, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, hold_termination)
    temporary = None
    try:
        # A short name of its own, so that it fits wherever the picture's does.
        descriptor, temporary = tempfile.mkstemp(prefix=f".{PROGRAM}-", suffix=".incomplete",
                                                 dir=picture.parent)
        with os.fdopen(descriptor, "wb") as output:
            draw(results, output, picture_format)
            output.flush()
            os.fsync(output.fileno())
        umask = os.umask(0)  # mkstemp makes the file private; the picture gets the usual mode
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        if terminated_by is None:
            os.replace(temporary, picture)
            temporary = None
    except OSError as error:
        raise Refusal(f"cannot write {picture}: {error.strerror or error}") from None
    except MemoryError:
        raise Refusal(f"cannot draw {picture}: out of memory") from None
    finally:
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        for number, handler in previous.items():
            signal.signal(number, handler)
        if terminated_by is not None:
            signal.raise_signal(terminated_by)
    try:
        sync_folder(picture.parent)
    except OSError as error:
        raise Refusal(f"wrote {picture}, but could not sync its folder: {error.strerror}") from None


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Reads the convergence study's tables RK4.txt and HEUN.txt from FOLDER, "
        "prints each method's observed order of convergence (least-squares slope of log "
        "error against log h over n = 10, 20, 40, ... while the error is at least 1e-5), "
        "the work each method needs to get below 1e-5 and a convergence table per method, "
        "and draws the error against the step size and against the work into PICTURE.",
        epilog="Exit status: 0 when the report and the picture are complete; 1 when a table "
        "is refused or the picture cannot be written (the message names the file; an earlier "
        "picture is left as it was), or when standard output cannot take the report (the "
        "picture is still written); 2 for a wrong command line.")
    parser.add_argument("folder", nargs="?", default=".", metavar="FOLDER",
                        help="folder holding RK4.txt and HEUN.txt (default: the current folder)")
    parser.add_argument("-o", "--output", metavar="PICTURE",
                        help="picture to write (default: FOLDER/convergence.svg); its suffix "
                        "picks the format: .svg, .png or .pdf")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {version()}")
    arguments = parser.parse_args(argv)
    if not arguments.folder:
        parser.error("FOLDER is empty; say . for the current folder")
    output = arguments.output or os.path.join(arguments.folder, "convergence.svg")
    if output.endswith(tuple(filter(None, (os.sep, os.altsep)))):
        parser.error(f"argument -o/--output: {output} names a folder, not a picture")
    arguments.format = next((picture_format for suffix, picture_format in PICTURE_FORMATS.items()
                             if output.lower().endswith(suffix)), None)
    if arguments.format is None:
        parser.error(f"argument -o/--output: {output} does not end in "
                     + ", ".join(PICTURE_FORMATS))
    arguments.folder, arguments.output = Path(arguments.folder), Path(output)
    return arguments


def say_error(message):
    # Control characters escaped, so that a name cannot break the line.
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in message)
    sys.stderr.write(f"{PROGRAM}: {text}\n")
    sys.stderr.flush()


def write_console(text):
    """Writes to standard output; returns the error if it cannot take it."""
    if sys.stdout is None:  # started with standard output closed
        return OSError(errno.EBADF, os.strerror(errno.EBADF))
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        with contextlib.suppress(OSError):  # later writes, and Python's flush at exit, go nowhere
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return error
    return None


def run(argv):
    arguments = parse_arguments(argv)
    try:
        import_libraries()
        results = []
        for method in METHODS:
            error = read_table(arguments.folder, method)
            results.append(analyse(method, error, arguments.folder / f"{method.name}.txt"))
        console_error = write_console(report_text(results))
        write_picture(results, arguments.output, arguments.format)
        console_error = write_console(f"\nPicture written to {arguments.output}\n") or console_error
    except Refusal as refusal:
        say_error(str(refusal))
        return 1
    if console_error is not None:
        say_error(f"cannot write the report to standard output: {console_error.strerror}")
        return 1
    return 0


def main():
    # Until a temporary picture exists, a termination signal just ends the
    # report, quietly, whatever it is doing (importing numpy, say).
    for number in TERMINATION_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)
    # A file-size limit ends in a reported write error, not a killed report.
    if hasattr(signal, "SIGXFSZ"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # Names that are not valid text (a folder's bytes) are shown escaped.
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="backslashreplace")
    try:
        status = run(sys.argv[1:])
    except Exception as error:  # whatever else matplotlib or the system throws
        say_error(f"{type(error).__name__}: {error}")
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
