"""convergence_report fit FILE: the observed order of any program's table
of step sizes and errors, or the limit of its computed values alone, as
the library prints them, or as JSON for scripts."""

import json
import math
import re
from dataclasses import asdict

from . import libraries
from .refusal import Refusal
from .user_tables import numbers, parsed, read_text

DESCRIPTION = """\
Fit the table FILE that any program wrote (comma-, tab- or
whitespace-separated, a header row or none, # comments; - for standard
input): the order and constant of its errors (--error), or the limit, order
and constant of its values alone (--value), each with its uncertainty. A
COLUMN is a header's name or a number from 1; an empty cell is a missing
value, its row left out."""
EXIT_STATUSES = """\
Exit status:
  0      the fit printed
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
    parser.add_argument("--json", action="store_true", help="print the fit as JSON")


def checked_interval(parser, arguments):
    if not (math.isfinite(arguments.interval) and arguments.interval > 0):
        parser.error(f"argument --interval: {arguments.interval!r} is not a positive number")


def fit_text(arguments):
    """The fit of the table that `arguments` name, as text (or JSON);
    raises Refusal."""
    table = parsed(arguments.file, read_text(arguments.file))
    libraries.load(["numpy"])
    import numpy as np

    steps = np.array(numbers(table, arguments.h or arguments.n))
    if arguments.n:
        bad = np.flatnonzero(~np.isnan(steps) & ~(steps > 0))
        if bad.size:
            raise Refusal(f"{table.name}, line {table.lines[bad[0]]}, column {arguments.n}: "
                          f"{steps[bad[0]]:g} steps is no number of steps", table.name)
        steps = arguments.interval / steps
    column = arguments.error or arguments.value
    fitted_column = np.array(numbers(table, column))
    missing = np.isnan(steps) | np.isnan(fitted_column)
    h = np.ma.masked_array(steps, missing)
    values = np.ma.masked_array(fitted_column, missing)
    try:
        if arguments.error:
            from .order import observed_order as fit
        else:
            from .extrapolation import extrapolate as fit
        result = fit(h, values)
    except ValueError as refused:
        # The library names a row by its place among the rows given: here,
        # the file's line, and the column the values came from.
        message = re.sub(r"\brow (\d+) has", lambda row: f"line {table.lines[int(row[1]) - 1]} has",
                         str(refused))
        for name, given in (("step size", arguments.h or arguments.n), ("error", column),
                            ("value", column)):
            message = message.replace(f"every {name} ", f"every {name} (column {given}) ")
        raise Refusal(f"{table.name}: {message}", table.name) from None
    left = int(np.count_nonzero(missing))
    if arguments.json:
        record = {key: (None if isinstance(value, float) and not math.isfinite(value)
                        else value) for key, value in asdict(result).items() if key != "given"}
        record = {"file": table.name, "fit": "errors" if arguments.error else "values",
                  **record, "rows_missing": left, "text": str(result)}
        return json.dumps(record, indent=2) + "\n"
    lines = [f"{table.name}: {result}"]
    lines += [f"  {name}: {text}" for name, text in result.shown()[2 if arguments.error else 3:]]
    if left:
        lines.append(f"  rows missing a cell: {left}, left out")
    return "\n".join(lines) + "\n"
