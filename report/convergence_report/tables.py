"""Reading the study's tables, and refusing any the study could not have
written: the bytes of a file (without numpy, so that a missing table is
told at once), the grammar of its rows, the rules that make it whole, and
every row's y and error against the method's own sweep."""

import contextlib
import errno
import os
import re
import stat
from pathlib import Path
from dataclasses import dataclass, replace

from .methods import METHODS
from .refusal import Refusal, row_refusal

TOLERANCE = 1e-8  # the study ends a sweep at the first error below this
PRINTED_UNIT = 1e-8  # the tables print 8 decimals
# The study prints each y and error rounded to 8 decimals: within half a
# unit of its double. The report computes those doubles again but for the
# last bits of exp, which differ between numpy and C libraries: an exp off
# by one unit in the last place at every step moves y(4) by at most 2.9e-14
# (two units of y's last place), and here numpy's and glibc's exp leave the
# two programs' y(4) and errors at most 2.9e-14 apart. ROOM allows 35 times
# that, so only a row whose true value lies within 1e-12 of a rounding
# boundary may be printed either way; every other printed value is fixed.
ROOM = 1e-12
PRINTED_ROOM = PRINTED_UNIT / 2 + ROOM

# One row as the study writes it, "%.0f\t%.8f\t%.8f\t" and LF, or CR LF as
# the Windows build writes it: no leading zeros, as %.0f and %.8f write
# none. No n has more than five digits, no y and no error more than three
# before the point.
NUMBER = rb"(?:0|[1-9][0-9]{0,2})\.[0-9]{8}"
ROW = re.compile(rb"([1-9][0-9]{0,4})\t(-?" + NUMBER + rb")\t(" + NUMBER + rb")\t(\r?\n)")
ROW_ENDING_IN_CR = re.compile(ROW.pattern.replace(rb"(\r?\n)", rb"\r(?!\n)"))
LINE_ENDS = {b"\n": "LF", b"\r\n": "CR LF"}
LONGEST_ROW = len(b"99999\t-999.99999999\t999.99999999\t\r\n")


@dataclass(frozen=True)
class Table:
    """A table's rows n = 1, 2, 3, ...: as printed, and, once checked, the
    recomputation of the study's doubles behind them (None before)."""

    path: object  # pathlib.Path
    y: "numpy.ndarray"  # noqa: F821
    error: "numpy.ndarray"  # noqa: F821
    recomputed_y: "numpy.ndarray | None" = None  # noqa: F821
    recomputed_error: "numpy.ndarray | None" = None  # noqa: F821


def table_path(folder, method):
    return folder / f"{method.name}.txt"


def read_bytes(folder, method):
    """A table's bytes, refused unless it is a regular file no larger than
    the study's largest table of the method. Needs no numpy."""
    path = table_path(folder, method)
    largest = (method.n_limit - 1) * LONGEST_ROW
    flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        with contextlib.suppress(OSError):
            # What cannot even be opened for reading (a socket) is named for what it is.
            refuse_unless_regular(path, os.stat(path).st_mode)
        try:
            descriptor = os.open(path, flags)  # non-blocking: a FIFO must not hang the report
        except OSError as error:
            raise Refusal(f"cannot read {path}: {error.strerror}{missing_advice(error, folder)}",
                          path) from None
        try:
            status = os.fstat(descriptor)
            refuse_unless_regular(path, status.st_mode)
            if status.st_size > largest:
                raise Refusal(f"{path} is not a result table: {status.st_size} bytes, "
                              f"more than the {largest} of the largest {method.name} table", path)
            with open(descriptor, "rb", closefd=False) as table:
                return table.read(largest + 1)
        except OSError as error:
            raise Refusal(f"cannot read {path}: {error.strerror}", path) from None
        finally:
            os.close(descriptor)
    except MemoryError:
        raise Refusal(f"cannot read {path}: out of memory", path) from None


def refuse_unless_regular(path, mode):
    if not stat.S_ISREG(mode):
        kinds = [(stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                 (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                 (stat.S_ISBLK, "a block device")]
        kind = next((kind for test, kind in kinds if test(mode)), "something else")
        raise Refusal(f"{path} is not a result table: not a regular file but {kind}", path)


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
    # Where it is, not as given: ".." says nothing from a notebook's folder.
    with contextlib.suppress(OSError):
        folder = os.path.abspath(folder)
    return f" (run convergence_study in {folder} first)"


EMPTY_FOLDER = "FOLDER is empty; say . for the current folder"


def refuse_missing_folder(folder):
    """Refuses a FOLDER that is not there, or is a file, as the folder, not
    as its first table."""
    try:
        is_folder = stat.S_ISDIR(os.stat(folder).st_mode)
    except FileNotFoundError as error:
        raise Refusal(f"cannot read {folder}: {error.strerror}", folder) from None
    except OSError:
        return  # the table's own message says more
    if not is_folder:
        raise Refusal(f"cannot read tables from {folder}: it is a file, not a folder "
                      "(FOLDER holds RK4.txt and HEUN.txt)", folder)


def read_all(folder):
    """Each method's table path and bytes in `folder` (a name or a Path),
    in the study's order: all read before any is checked, so that a missing
    one is told before numpy loads. An empty name is refused, not taken for
    the current folder."""
    if not str(folder):
        raise Refusal(EMPTY_FOLDER)
    folder = Path(folder)
    refuse_missing_folder(folder)
    return [(method, table_path(folder, method), read_bytes(folder, method))
            for method in METHODS]


def parse_rows(data, path, method):
    """The rows of a table's bytes, refused at the first that is not as the
    study prints it, or whose n is not the next below the method's bound."""
    import numpy as np

    if not data:
        raise Refusal(f"{path} is empty", path)
    values, errors = [], []
    line_end = None
    position = 0
    while position < len(data):
        row = len(errors) + 1
        match = ROW.match(data, position)
        if match is None:
            if ROW_ENDING_IN_CR.match(data, position):
                raise row_refusal(path, row, "ends in a lone CR, not in LF or CR LF as the "
                                  "study ends rows")
            if b"\n" not in data[position:]:
                raise Refusal(f"{path} is cut off: row {row} is incomplete", path, row)
            raise row_refusal(path, row, 'not "n<TAB>y<TAB>error<TAB>" as the study writes it')
        if int(match[1]) != row:
            raise row_refusal(path, row, f"n is {match[1].decode()}, not {row}")
        if row >= method.n_limit:
            raise row_refusal(path, row, f"n is not below the study's bound of {method.n_limit}")
        line_end = line_end or match[4]
        if match[4] != line_end:
            raise row_refusal(path, row, f"ends in {LINE_ENDS[match[4]]} where row 1 ends in "
                              f"{LINE_ENDS[line_end]}; the study writes one or the other")
        values.append(float(match[2]))
        errors.append(float(match[3]))
        position = match.end()
    return Table(path, np.array(values), np.array(errors))


def misprinted(printed, study):
    """Where a printed value is not the study's double `study` as %.8f
    prints it: more than half a unit of the 8th decimal from it, give or
    take the room for exp."""
    import numpy as np

    return np.abs(printed - study) > PRINTED_ROOM


def wrong_rows(y, error, recomputed_y, recomputed_error):
    """Per row, whether its printed y is not the study's y, and whether its
    printed error is not the study's error of that y (never one derived
    from the printed y, which is itself rounded)."""
    return misprinted(y, recomputed_y), misprinted(error, recomputed_error)


def recomputed_values(method, count):
    """y(4) and its error |exact - y| for n = 1, 2, ..., `count`, as the
    study computes them."""
    import numpy as np

    from . import sweeps

    recomputed_y = sweeps.end_values(method, count)
    return recomputed_y, np.abs(sweeps.reference_value() - recomputed_y)


def check_rows(table, method):
    """The table with the recomputed doubles behind its rows; refuses the first
    row whose y is not the method's y(4) for that n as the study computes
    and prints it, or whose error is not the error of that y, and a table
    that ends where the study would not have ended it."""
    import numpy as np

    y, error = recomputed_values(method, table.y.size)
    wrong_y, wrong_error = wrong_rows(table.y, table.error, y, error)
    wrong = wrong_y | wrong_error
    if wrong.any():
        row = int(np.argmax(wrong))
        if wrong_y[row]:
            raise row_refusal(table.path, row + 1,
                              f"y is {table.y[row]:.8f}, where {method.label} gives "
                              f"{y[row]:.8f}: not the {method.name} table the study writes")
        raise row_refusal(table.path, row + 1,
                          f"the error {table.error[row]:.8f} is not |exact - y| = "
                          f"{error[row]:.8f}, as the study writes it")
    # Where the study ends the table: at the first n whose error, unrounded,
    # is below 1e-8.
    below = np.flatnonzero(error < TOLERANCE - ROOM)
    if below.size and below[0] + 1 < error.size:
        raise row_refusal(table.path, int(below[0]) + 2, f"the study ends this table at row "
                          f"{below[0] + 1}, the first whose error is below 1e-8")
    if error.size < method.n_limit - 1 and error[-1] >= TOLERANCE + ROOM:
        raise Refusal(f"{table.path} ends at row {error.size} before the study would have "
                      "ended it", table.path, error.size)
    return replace(table, recomputed_y=y, recomputed_error=error)


def check_whole(table, method):
    """Refuses a table that goes on after the row where the study would
    have ended it, or ends before that row: the first with an error below
    1e-8, or the last below the bound. A printed error is the true one to
    within half a unit."""
    import numpy as np

    error = table.error
    surely_below = error + PRINTED_UNIT / 2 < TOLERANCE
    if surely_below[:-1].any():
        raise row_refusal(table.path, int(np.argmax(surely_below)) + 1,
                          "the error is below 1e-8, where the study ends its table, yet more "
                          "rows follow")
    maybe_below = error[-1] - PRINTED_UNIT / 2 < TOLERANCE
    if error.size < method.n_limit - 1 and not maybe_below:
        raise Refusal(f"{table.path} ends at row {error.size} before the study would have "
                      "ended it", table.path, error.size)


def check_table(data, path, method):
    """The rows of a table's bytes with the recomputed doubles behind them,
    refused unless the study could have written them: every row as it
    prints them, its y and error those of the method, and the table whole."""
    try:
        table = check_rows(parse_rows(data, path, method), method)
        check_whole(table, method)
        return table
    except MemoryError:
        raise Refusal(f"cannot check {path}: out of memory", path) from None
