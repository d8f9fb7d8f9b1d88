"""Tables that any program wrote: comma-, tab- or whitespace-separated,
with a header row or none, lines starting with # as comments, read from a
file or from standard input ("-"). Columns are named by a header's name or
by their number from 1; every cell of a column used is a number or empty
(a missing value, its row left out)."""

import math
import sys
from dataclasses import dataclass

from .refusal import Refusal

STANDARD_INPUT = "-"


@dataclass(frozen=True)
class UserTable:
    """A table's cells by row (strings), the line each row stood on, and
    the header's names (None where the first row holds numbers)."""

    name: str  # the file as the user named it ("standard input" for -)
    header: "tuple | None"
    rows: tuple  # each a tuple of cells
    lines: tuple  # the line number of each row, from 1


def read_text(path):
    """The text of `path`, or of standard input for "-"; Refusal naming
    the file and the reason where it cannot be read."""
    try:
        if path == STANDARD_INPUT:
            return sys.stdin.buffer.read().decode("utf-8-sig", "replace") if sys.stdin else ""
        with open(path, "rb") as file:
            return file.read().decode("utf-8-sig", "replace")
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror or error}", path) from None


def parsed(path, text):
    """The UserTable in `text`: its separator told by its first line that
    is no comment (a tab, else a comma, else runs of spaces)."""
    name = "standard input" if path == STANDARD_INPUT else path
    lines = [(number, line.strip()) for number, line in enumerate(text.splitlines(), 1)
             if line.strip() and not line.lstrip().startswith("#")]
    if not lines:
        raise Refusal(f"{name}: no rows (only empty lines and comments)", path)
    first = lines[0][1]
    separator = "\t" if "\t" in first else "," if "," in first else None
    rows = [tuple(cell.strip() for cell in line.split(separator)) for _, line in lines]
    header = None
    if not all(number_or_empty(cell) for cell in rows[0]):
        header, rows, lines = rows[0], rows[1:], lines[1:]
    width = len(header) if header else len(rows[0]) if rows else 0
    for (number, _), row in zip(lines, rows):
        if len(row) != width:
            raise Refusal(f"{name}, line {number}: {len(row)} cells where the "
                          f"{'header has' if header else 'first row has'} {width}", path, number)
    return UserTable(name, header, tuple(rows), tuple(number for number, _ in lines))


def number_or_empty(cell):
    if not cell:
        return True
    try:
        float(cell)
    except ValueError:
        return False
    return True


def column_index(table, column):
    """The index of `column` (a header's name, or a number from 1) in
    `table`; Refusal where it names none."""
    width = len(table.header) if table.header else len(table.rows[0]) if table.rows else 0
    if table.header and column in table.header:
        return table.header.index(column)
    if column.isdigit() and 1 <= int(column) <= width:
        return int(column) - 1
    names = f" (its columns: {', '.join(table.header)})" if table.header else (
        f" (it has {width} column{'s' * (width != 1)}, numbered from 1)")
    raise Refusal(f"{table.name}: no column {column!r}{names}")


def numbers(table, column):
    """Column `column`'s cells as floats, NaN where empty; Refusal naming
    the file, the line and the column of a cell that is no number."""
    index = column_index(table, column)
    values = []
    for row, number in zip(table.rows, table.lines):
        cell = row[index]
        try:
            value = float(cell) if cell else math.nan
        except ValueError:
            raise Refusal(f"{table.name}, line {number}, column {column}: {cell!r} is not a "
                          "number", table.name, number) from None
        if cell and not math.isfinite(value):
            raise Refusal(f"{table.name}, line {number}, column {column}: {cell!r} is not a "
                          "finite number", table.name, number)
        values.append(value)
    return values
