#!/usr/bin/env python3
"""Convergence report for the study's two tables.

Reads RK4.txt and HEUN.txt from a folder, prints each method's observed order
of convergence, the work each needs to get below an error of 1e-5 and a
convergence table, and draws the error against the step size and against the
work into one picture.
"""

import sys

try:  # even these can fail for want of memory, before anything else can
    import argparse
    import contextlib
    import errno
    import importlib.util
    import logging
    import math
    import os
    import re
    import secrets
    import signal
    import stat
    import tempfile
    import warnings
    from dataclasses import dataclass
    from pathlib import Path
    from typing import TYPE_CHECKING, Callable
except MemoryError:
    if sys.stderr is not None:
        sys.stderr.write("convergence_report: out of memory while loading Python's own modules\n")
    sys.exit(1)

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


# The study's arithmetic, in the order it rounds: Python's floats are the
# same IEEE doubles, and the C library's exp is the one the study calls (on
# another system it may differ in the last bit, far below the tables' 8
# decimals). The report uses it to know the exact value and a table's first
# rows, not to redo the study.
def rhs(x, y):
    return math.exp(0.8 * x) * 4 - 0.5 * y


def reference_value():
    return ((math.exp(5.2) - 1) * 4 / 1.3 + 2) / math.exp(2)


def rk4_step(x, y, h):
    k1 = rhs(x, y)
    k2 = rhs(x + h / 2, y + k1 * h / 2)
    k3 = rhs(x + h / 2, y + k2 * h / 2)
    k4 = rhs(x + h, y + k3 * h)
    return y + (k1 + 2 * k2 + 2 * k3 + k4) * h / 6


def heun_step(x, y, h):
    k1 = rhs(x, y)
    k2 = rhs(x + h, y + k1 * h)
    return y + (k1 + k2) * h / 2


def solution_at_end(step, n):
    x, y, h = 0.0, 2.0, INTERVAL_LENGTH / n
    for _ in range(n):
        y = step(x, y, h)
        x = x + h
    return y


@dataclass(frozen=True)
class Method:
    name: str  # as the study names it: its table is NAME.txt
    label: str  # as people write it
    order: int  # the method's order of convergence, in theory
    evaluations_per_step: int  # right-hand side calls per step
    n_limit: int  # the study's bound: n runs while below it
    colour: str
    step: Callable[[float, float, float], float]


METHODS = (Method("RK4", "RK4", 4, 4, 1000, "tab:blue", rk4_step),
           Method("HEUN", "Heun", 2, 2, 10000, "tab:red", heun_step))
# A table's first rows are checked against the method's own: a few steps,
# computed here as the study computes them. RK4's and Heun's differ there by
# more than 10 (89.8 against 190.3 at n = 1).
CHECKED_ROWS = 3

# One row as the study writes it, "%.0f\t%.8f\t%.8f\t" and LF, or CR LF as
# the Windows build writes it. No n has more than five digits, no y and no
# error more than three before the point.
ROW = re.compile(rb"([1-9][0-9]{0,4})\t(-?[0-9]{1,3}\.[0-9]{8})\t([0-9]{1,3}\.[0-9]{8})\t(\r?\n)")
ROW_ENDING_IN_CR = re.compile(ROW.pattern.replace(rb"(\r?\n)", rb"\r(?!\n)"))
LINE_ENDS = {b"\n": "LF", b"\r\n": "CR LF"}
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
        except Exception as error:
            if out_of_memory(error):
                cause = f" ({first_line(error)})" if isinstance(error, ImportError) else ""
                raise Refusal(f"out of memory while loading {package}{cause}") from None
            if isinstance(error, ImportError):
                failures.append((package, error))
                continue
            # For matplotlib: no usable cache or temporary folder.
            advice = (" (set MPLCONFIGDIR to a writable folder)" if isinstance(error, OSError)
                      else "")
            raise Refusal(f"{package} cannot start: {first_line(error)}{advice}") from None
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


def out_of_memory(error):
    """Whether loading failed for want of memory: a MemoryError or ENOMEM,
    or an import that failed over a shared library that could not be mapped
    or over a MemoryError."""
    if isinstance(error, MemoryError) or getattr(error, "errno", None) == errno.ENOMEM:
        return True
    text = str(error)
    return ("failed to map segment" in text or "Cannot allocate memory" in text
            or isinstance(error.__cause__ or error.__context__, MemoryError))


def first_line(error):
    """The first line of what an error says, or of what caused it where that
    is more to the point (numpy wraps its import failures in advice)."""
    while (error.__cause__ or error.__context__) is not None:
        error = error.__cause__ or error.__context__
    return next((line for line in str(error).splitlines() if line.strip()), type(error).__name__)


def read_table(folder, method):
    """The errors of a table's rows, refused unless it is a whole table as
    the study writes it. Anything larger than the study's largest table is
    refused before it is read."""
    path = folder / f"{method.name}.txt"
    largest = (method.n_limit - 1) * LONGEST_ROW
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0)
    with contextlib.suppress(OSError):
        # What cannot even be opened for reading (a socket) is named for what it is.
        refuse_unless_regular(path, os.stat(path).st_mode)
    try:
        descriptor = os.open(path, flags)  # non-blocking: a FIFO must not hang the report
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror}{missing_advice(error, folder)}") \
            from None
    try:
        status = os.fstat(descriptor)
        refuse_unless_regular(path, status.st_mode)
        if status.st_size > largest:
            raise Refusal(f"{path} is not a result table: {status.st_size} bytes, "
                          f"more than the {largest} of the largest {method.name} table")
        with open(descriptor, "rb", closefd=False) as table:
            data = table.read(largest + 1)
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror}") from None
    finally:
        os.close(descriptor)
    try:
        return parse_table(data, path, method)
    except MemoryError:
        raise Refusal(f"cannot read {path}: out of memory") from None


def refuse_unless_regular(path, mode):
    if not stat.S_ISREG(mode):
        kinds = [(stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                 (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                 (stat.S_ISBLK, "a block device")]
        kind = next((kind for test, kind in kinds if test(mode)), "something else")
        raise Refusal(f"{path} is not a result table: not a regular file but {kind}")


def missing_advice(error, folder):
    """What to do about a table that is not there: run the study in its
    folder, where that folder is there to run it in."""
    if error.errno != errno.ENOENT:
        return ""
    try:
        status = os.stat(folder)
    except OSError:
        return ""
    if not stat.S_ISDIR(status.st_mode):
        return ""
    if status.st_nlink == 0:  # a current folder that has been deleted
        return f" (the folder {folder} has been deleted)"
    return f" (run convergence_study in {folder} first)"


def parse_table(data, path, method):
    """The errors of the rows n = 1, 2, 3, ... of a table's bytes, refused
    unless the study could have written them."""
    import numpy as np

    if not data:
        raise Refusal(f"{path} is empty")
    values, errors = [], []
    line_end = None
    position = 0
    while position < len(data):
        row = len(errors) + 1
        match = ROW.match(data, position)
        if match is None:
            if ROW_ENDING_IN_CR.match(data, position):
                raise Refusal(f"{path}, row {row}: ends in a lone CR, not in LF or CR LF as the "
                              "study ends rows")
            if b"\n" not in data[position:]:
                raise Refusal(f"{path} is cut off: row {row} is incomplete")
            raise Refusal(f'{path}, row {row}: not "n<TAB>y<TAB>error<TAB>" as the study '
                          "writes it")
        if int(match[1]) != row:
            raise Refusal(f"{path}, row {row}: n is {match[1].decode()}, not {row}")
        if row >= method.n_limit:
            raise Refusal(f"{path}, row {row}: n is not below the study's bound of "
                          f"{method.n_limit}")
        line_end = line_end or match[4]
        if match[4] != line_end:
            raise Refusal(f"{path}, row {row}: ends in {LINE_ENDS[match[4]]} where row 1 ends in "
                          f"{LINE_ENDS[line_end]}; the study writes one or the other")
        values.append(float(match[2]))
        errors.append(float(match[3]))
        position = match.end()
    value, error = np.array(values), np.array(errors)
    check_method(value, path, method)
    check_errors(value, error, path)
    # The study ends a table at the first row whose error is below 1e-8, or
    # at its bound. A printed error is the true one to within half a unit.
    surely_below = error + PRINTED_UNIT / 2 < TOLERANCE
    if surely_below[:-1].any():
        raise Refusal(f"{path}, row {np.argmax(surely_below) + 1}: the error is below 1e-8, "
                      "where the study ends its table, yet more rows follow")
    maybe_below = error[-1] - PRINTED_UNIT / 2 < TOLERANCE
    if error.size < method.n_limit - 1 and not maybe_below:
        raise Refusal(f"{path} ends at row {error.size} before the study would have ended it")
    return error


def check_method(value, path, method):
    """Refuses a table whose first rows are not the method's: the values y
    after n = 1, 2, 3 steps, as the study computes them, to within the
    printing (half a unit of the 8th decimal, and the last bit of exp)."""
    for n in range(1, min(CHECKED_ROWS, value.size) + 1):
        expected = solution_at_end(method.step, n)
        if abs(value[n - 1] - expected) > PRINTED_UNIT:
            raise Refusal(f"{path}, row {n}: y is {value[n - 1]:.8f}, where {method.label} "
                          f"gives {expected:.8f}: not the {method.name} table the study writes")


def check_errors(value, error, path):
    """Refuses a row whose error is not |exact - y|. Both are printed to 8
    decimals, each within half a unit of its true value, so the printed
    error and |exact - printed y| may differ by one unit, no more."""
    import numpy as np

    exact = reference_value()
    # A little room for the doubles' own rounding at these magnitudes.
    wrong = np.abs(np.abs(exact - value) - error) > PRINTED_UNIT * (1 + 1e-6)
    if wrong.any():
        row = int(np.argmax(wrong))
        raise Refusal(f"{path}, row {row + 1}: the error {error[row]:.8f} is not "
                      f"|exact - y| = {abs(exact - value[row]):.8f}, as the study writes it")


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


def two_decimals(value):
    """`value` to two decimals, without the sign of a value that rounds to
    zero: a flat error column's order is 0.00, not -0.00."""
    text = f"{value:.2f}"
    return "0.00" if text == "-0.00" else text


def report_text(results):
    import numpy as np

    lines = [f"{r.method.name} observed order: {two_decimals(r.order)} "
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
                    f"{r.method.label}, order {two_decimals(r.order)}") for r in results]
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


def end_as_shells_report(signal_number, _frame=None):
    """Ends the process with the status a shell reports for a process ended
    by the signal (128 + N): for the init of a PID namespace (a container's
    PID 1), where the kernel drops a signal whose action is the default."""
    os._exit(128 + signal_number)


TEMPORARY_PREFIX, TEMPORARY_SUFFIX = f".{PROGRAM}-", ".incomplete"


def create_temporary(folder):
    """A new file in `folder` for the picture, open for writing, and its
    name: where the system has them (Linux) a file without a name (None),
    so that a killed report leaves nothing; elsewhere a new file under a
    short random name, which fits wherever the picture's name does."""
    if hasattr(os, "O_TMPFILE") and os.path.isdir("/proc/self/fd"):
        try:
            return os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666), None
        except OSError as error:
            # A file system without unnamed files says EOPNOTSUPP; an old
            # kernel takes the flags for a directory's and says EISDIR.
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
    descriptor, name = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix=TEMPORARY_SUFFIX,
                                        dir=folder)
    umask = os.umask(0)  # mkstemp makes the file private; the picture gets the usual mode
    os.umask(umask)
    os.chmod(name, 0o666 & ~umask)
    return descriptor, name


def name_temporary(descriptor, folder):
    """Gives the unnamed file open at `descriptor` a random name in
    `folder`, so that it can be renamed onto the picture."""
    # Through /proc, following its link to the file (os.link follows links
    # only where it is given a folder descriptor).
    descriptors = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for _ in range(100):
            name = os.path.join(folder,
                                f"{TEMPORARY_PREFIX}{secrets.token_hex(4)}{TEMPORARY_SUFFIX}")
            try:
                os.link(str(descriptor), name, src_dir_fd=descriptors, follow_symlinks=True)
                return name
            except FileExistsError:
                continue
    finally:
        os.close(descriptors)
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))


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
        descriptor, temporary = create_temporary(picture.parent)
        with os.fdopen(descriptor, "wb") as output:
            draw(results, output, picture_format)
            output.flush()
            os.fsync(output.fileno())
            if temporary is None:  # named while open: closed, it would be gone
                temporary = name_temporary(output.fileno(), picture.parent)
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
            end_as_shells_report(terminated_by)  # still here: PID 1
    try:
        sync_folder(picture.parent)
    except OSError as error:
        raise Refusal(f"wrote {picture}, but could not sync its folder: {error.strerror}") from None


def escaped(text):
    """`text` as it may reach a terminal, on one line: control characters
    (C0, DEL and C1, which some terminals obey), other characters that are
    not printable, and bytes that are not valid UTF-8 (which Python holds as
    lone surrogates) are shown as \\xNN of their bytes, as the study shows
    them."""
    def shown(character):
        if character.isprintable():
            return character
        try:
            data = character.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            data = character.encode("utf-8", "surrogatepass")
        return "".join(f"\\x{byte:02x}" for byte in data)

    return "".join(shown(character) for character in text)


def write_error(text):
    """Writes to standard error, where there is one to write to."""
    with contextlib.suppress(AttributeError, OSError):
        sys.stderr.write(text)
        sys.stderr.flush()


def say_error(message):
    write_error(f"{PROGRAM}: {escaped(message)}\n")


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


class ArgumentParser(argparse.ArgumentParser):
    """argparse's, with its messages escaped, and exit status 2 for a wrong
    command line even where there is no standard error to say so."""

    def error(self, message):
        write_error(self.format_usage() + f"{self.prog}: error: {escaped(message)}\n")
        sys.exit(2)


class Answer(argparse.Action):
    """--help and --version: the answer on standard output, exit 0, or,
    where it cannot be written, one line saying why, exit 1."""

    def __init__(self, option_strings, dest, text=None, **options):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **options)
        self.text = text

    def __call__(self, parser, namespace, values, option_string=None):
        error = write_console(self.text or parser.format_help())
        if error is not None:
            say_error(f"cannot write to standard output: {error.strerror}")
            sys.exit(1)
        sys.exit(0)


def parse_arguments(argv):
    parser = ArgumentParser(
        prog=PROGRAM, add_help=False,
        description="Reads the convergence study's tables RK4.txt and HEUN.txt from FOLDER, "
        "prints each method's observed order of convergence (least-squares slope of log "
        "error against log h over n = 10, 20, 40, ... while the error is at least 1e-5), "
        "the work each method needs to get below 1e-5 and a convergence table per method, "
        "and draws the error against the step size and against the work into PICTURE.",
        epilog="Exit status: 0 when the report and the picture are complete; 1 when a table "
        "is refused or the picture cannot be written (the message names the file; an earlier "
        "picture is left as it was), or when standard output cannot take the report (the "
        "picture is still written) or the answer to --help or --version; 2 for a wrong "
        "command line.")
    parser.add_argument("folder", nargs="?", default=".", metavar="FOLDER",
                        help="folder holding RK4.txt and HEUN.txt (default: the current folder)")
    parser.add_argument("-h", "--help", action=Answer, help="show this help message and exit")
    parser.add_argument("-o", "--output", metavar="PICTURE",
                        help="picture to write (default: FOLDER/convergence.svg); its suffix "
                        "picks the format: .svg, .png or .pdf")
    parser.add_argument("--version", action=Answer, text=f"{PROGRAM} {version()}\n",
                        help="show program's version number and exit")
    arguments = parser.parse_args(argv)
    if not arguments.folder:
        parser.error("FOLDER is empty; say . for the current folder")
    if arguments.output == "":
        parser.error("argument -o/--output: PICTURE is empty")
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
        console_error = (write_console(f"\nPicture written to {escaped(str(arguments.output))}\n")
                         or console_error)
    except Refusal as refusal:
        say_error(str(refusal))
        return 1
    if console_error is not None:
        say_error(f"cannot write the report to standard output: {console_error.strerror}")
        return 1
    return 0


def main():
    # Until a temporary picture exists, a termination signal just ends the
    # report, quietly, whatever it is doing (importing numpy, say); as PID 1,
    # where the kernel drops a signal whose action is the default, with the
    # status a shell would report.
    ending = end_as_shells_report if os.getpid() == 1 else signal.SIG_DFL
    for number in TERMINATION_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, ending)
    # The libraries' warnings are not the report's to give, even where the
    # environment turns warnings into errors (PYTHONWARNINGS=error).
    warnings.simplefilter("ignore")
    # A file-size limit ends in a reported write error, not a killed report.
    if hasattr(signal, "SIGXFSZ"):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    # Names that are not valid text (a folder's bytes) are shown escaped.
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="backslashreplace")
    try:
        status = run(sys.argv[1:])
    except MemoryError:
        say_error("out of memory")
        status = 1
    except Exception as error:  # whatever else matplotlib or the system throws
        say_error(f"{type(error).__name__}: {error}")
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
