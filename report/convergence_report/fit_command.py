"""convergence_report fit FILE: the observed order of any program's table
of step sizes and errors, or the limit of its computed values alone, as
the library prints them, or as JSON for scripts."""

import json
import math
import re
import sys
import threading
from dataclasses import asdict

from . import libraries
from .console import PROGRAM, escaped, write_error
from .refusal import Refusal
from .user_tables import columns, labels, parsed, read_bytes, read_out

# A fit that takes longer than this says it is under way, where standard
# error is a terminal.
PATIENCE = 2.0

DESCRIPTION = """\
Fit the table FILE that any program wrote (tab-, semicolon-, comma- or
whitespace-separated, UTF-8 or UTF-16, a header row or none, # comments; -
for standard input): the order and constant of its errors (--error), or the
limit, order and constant of its values alone (--value), each with its
uncertainty. A COLUMN is the header's name where the header has it, else a
number from 1. An empty cell, or NaN, NA, N/A, null and the other markers
pandas reads as missing, is a missing value: its row is left out."""
EXIT_STATUSES = """\
Exit status:
  0      the fit printed (with --by, each group's, a group refused
         saying why)
  1      FILE missing or unreadable, a cell that is no number, a column
         missing, rows that cannot be fitted, or the fit not shown
  2      a wrong command line; nothing read
"""


def add_arguments(parser):
    """fit's options, on its own parser."""
    parser.add_argument("file", metavar="FILE", help="the table; - for standard input")
    steps = parser.add_mutually_exclusive_group(required=True)
    steps.add_argument("--h", metavar="COLUMN", help="the step sizes' column")
    steps.add_argument("--n", metavar="COLUMN",
                       help="the numbers of steps' column: h = INTERVAL / n")
    parser.add_argument("--interval", metavar="INTERVAL", type=float, default=1.0,
                        help="the interval that n steps cover (default: 1)")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--error", metavar="COLUMN", help="the errors' column")
    what.add_argument("--value", metavar="COLUMN", help="the computed values' column")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true",
                        help="print the fit as JSON (with --by, a JSON line a group)")
    output.add_argument("--csv", action="store_true",
                        help="print the fit as a CSV table, a row a group")
    parser.add_argument("--by", metavar="COLUMN",
                        help="fit one series per value of COLUMN, each its own rows")
    header = parser.add_mutually_exclusive_group()
    header.add_argument("--header", action="store_const", const=True, dest="header",
                        help="the first row is a header, whatever it holds")
    header.add_argument("--no-header", action="store_const", const=False, dest="header",
                        help="the first row is a row of the table")


def checked_columns(parser, arguments):
    """A usage error for a COLUMN that names nothing in any table."""
    for option in ("h", "n", "error", "value", "by"):
        column = getattr(arguments, option)
        if column is not None and not column.strip():
            parser.error(f"argument --{option}: COLUMN is empty")


def checked_interval(parser, arguments):
    if not (math.isfinite(arguments.interval) and arguments.interval > 0):
        parser.error(f"argument --interval: {arguments.interval!r} is not a positive number")


def fit_text(arguments):
    """The fit of the table that `arguments` name, as text (or JSON);
    raises Refusal."""
    libraries.load(["numpy"])
    import numpy as np

    table = parsed(arguments.file, read_bytes(arguments.file), arguments.header)
    column = arguments.error or arguments.value
    read = columns(table, [("--h" if arguments.h else "--n", arguments.h or arguments.n),
                           ("--error" if arguments.error else "--value", column)],
                   printed=1 if arguments.error else None)
    steps, fitted_column = read[:2]
    # Each error is known to within half its last printed digit.
    bound = read[2] if arguments.error and np.any(read[2] > 0) else 0.0
    groups = labels(table, "--by", arguments.by) if arguments.by else None
    table = read_out(table)  # its rows' text is not needed beside the fit
    if arguments.n:
        bad = np.flatnonzero(~np.isnan(steps) & ~(steps > 0))
        if bad.size:
            raise Refusal(f"{table.name}, line {table.lines[bad[0]]}, column {arguments.n}: "
                          f"{steps[bad[0]]:g} steps is no number of steps", table.name)
        steps = arguments.interval / steps
    missing = np.isnan(steps) | np.isnan(fitted_column)
    if groups is not None:
        return groups_text(arguments, table, steps, fitted_column, bound, groups)
    try:
        result = fitted(arguments, steps, fitted_column, bound, missing)
    except ValueError as refused:
        raise Refusal(f"{table.name}: {refusal_text(refused, arguments, table.lines)}",
                      table.name) from None
    left = int(np.count_nonzero(missing))
    if arguments.json:
        record = {"file": table.name, "fit": "errors" if arguments.error else "values",
                  **json_fields(result), "rows_missing": left,
                  "header_line": table.header_line or None,
                  "text": on_lines(str(result), table.lines)}
        return json.dumps(record, indent=2) + "\n"
    if arguments.csv:
        return csv_text(arguments, [(None, result, left)])
    lines = [f"{table.name}: {result}"]
    lines += [f"  {name}: {on_lines(text, table.lines)}"
              for name, text in result.shown()[2 if arguments.error else 3:]]
    if left:
        lines.append(f"  rows missing a cell: {left}, left out")
    if table.header is not None:
        lines.append(header_text(table))
    return "\n".join(lines) + "\n"


def header_text(table):
    """Which line was taken as the header, and why where it was guessed."""
    why = (" (integers, as pandas names unnamed columns; --no-header reads it as a row)"
           if table.guessed_header else "")
    return f"  header: line {table.header_line}{why}"


def on_lines(message, lines):
    """`message` with the rows it names (from 1, as the library counts
    them) named by the file's `lines`, one for each row."""
    return re.sub(r"\brow (\d+)\b", lambda row: f"line {lines[int(row[1]) - 1]}", message)


def fitted(arguments, steps, values, bound, missing):
    """The fit the arguments ask for of these rows, the `missing` ones left
    out; raises ValueError."""
    if arguments.error:
        from .order import observed_order as fit
    else:
        from .extrapolation import extrapolate as fit
    import numpy as np

    h, values = np.ma.masked_array(steps, missing), np.ma.masked_array(values, missing)
    if np.ndim(bound):
        return fit(h, values, np.ma.masked_array(bound, missing))
    return fit(h, values)


def refusal_text(refused, arguments, lines):
    """The library's refusal, its rows named by the file's `lines` and the
    columns its values came from."""
    column = arguments.error or arguments.value
    message = on_lines(str(refused), lines)
    for name, given in (("step size", arguments.h or arguments.n), ("error", column),
                        ("value", column)):
        message = message.replace(f"every {name} ", f"every {name} (column {given}) ")
    return message


def json_fields(result):
    """A result's fields for JSON: NaN and infinities as null."""
    return {key: (None if isinstance(value, float) and not math.isfinite(value) else value)
            for key, value in asdict(result).items() if key != "given"}


def groups_text(arguments, table, steps, values, bound, groups):
    """One fit a value of the --by column, in the order the values first
    stand in the file: a line each, a CSV table, or JSON lines. A group
    refused is said in its line and never stops the others."""
    import numpy as np

    names, firsts, places = np.unique(np.asarray(groups, dtype=str), return_index=True,
                                      return_inverse=True)
    # Each group's rows in the file's order, the groups in the order they
    # first stand there.
    by_group = np.split(np.argsort(places, kind="stable"), np.cumsum(np.bincount(places))[:-1])
    lines_of = np.asarray(table.lines)
    fits = []
    for index in np.argsort(firsts):
        rows = by_group[index]
        missing = np.isnan(steps[rows]) | np.isnan(values[rows])
        part = bound[rows] if np.ndim(bound) else bound
        try:
            result = fitted(arguments, steps[rows], values[rows], part, missing)
        except ValueError as refused:
            result = refusal_text(refused, arguments, lines_of[rows])
        fits.append((names[index], result, int(np.count_nonzero(missing)), lines_of[rows]))
    if arguments.csv:
        return csv_text(arguments, [(name, result, left) for name, result, left, _ in fits])
    if arguments.json:
        return "".join(json.dumps({"file": table.name, "group": name, **(
            {"refusal": result} if isinstance(result, str) else {
                **json_fields(result), "refusal": "", "text": on_lines(str(result), lines)}),
            "rows_missing": left}) + "\n" for name, result, left, lines in fits)
    return "".join(f"{table.name}, {arguments.by} = {escaped(name)}: "
                   + (f"refused: {result}" if isinstance(result, str)
                      else on_lines(str(result), lines)) + "\n"
                   for name, result, left, lines in fits)


def csv_text(arguments, fits):
    """`fits` ((group, result or refusal, rows missing) each) as a CSV
    table: a row a fit, the result's fields as columns, then the rows
    missing a cell and the refusal ("" where answered)."""
    import csv
    import io

    from .batches import field_names
    from .extrapolation import Extrapolation
    from .order import ObservedOrder

    names = field_names(ObservedOrder if arguments.error else Extrapolation)
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow((["group"] if arguments.by else []) + names + ["rows_missing", "refusal"])
    for group, result, left in fits:
        cells = ([""] * len(names) + [left, result] if isinstance(result, str)
                 else [repr(value) if isinstance(value, float) else value
                       for value in (getattr(result, name) for name in names)] + [left, ""])
        writer.writerow(([group] if arguments.by else []) + cells)
    return text.getvalue()


def fit_with_notice(arguments):
    """fit_text, with a line on standard error, where it is a terminal,
    once the fit has taken PATIENCE seconds."""
    terminal = sys.stderr is not None and sys.stderr.isatty()
    notice = threading.Timer(PATIENCE, write_error,
                             [f"{PROGRAM}: fitting {escaped(arguments.file)}: a large table, "
                              "please wait...\n"]) if terminal else None
    if notice is not None:
        notice.daemon = True
        notice.start()
    try:
        return fit_text(arguments)
    finally:
        if notice is not None:
            notice.cancel()
