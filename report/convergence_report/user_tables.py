"""Tables that any program wrote, read by one set of rules, each said once
here:

- **Bytes.** UTF-8, with a byte-order mark or none, or UTF-16 (its mark,
  or its zero bytes, tell which end first); anything else is refused,
  naming the byte and the encodings read. At most LARGEST bytes: a larger
  file, or a device, is refused before it is read whole.
- **Lines** end at \\n, \\r\\n or \\r, and are numbered as grep -n numbers
  them. Empty lines and lines whose first mark is # are skipped.
- **The separator** is told by the first line that is no comment: a tab,
  else a semicolon, else a comma, else runs of white space. In a table
  separated by semicolons a comma in a number is its decimal mark, as
  spreadsheets write it in most of Europe. A cell may be quoted as CSV
  quotes it; spaces about a cell are not its own. Separators after a row's
  last cell are not cells.
- **Numbers** are decimal, with an exponent e, E, d or D (as Fortran
  writes it). A cell that is empty, or one of the markers pandas reads as
  missing (NaN, NA, N/A, null, ...), is a missing value: its row is left
  out and counted.
- **A header** is a first row of names only: none of its cells a number.
  A first row of the integers 0 ... k-1 or 1 ... k (after an empty cell
  for the index, as pandas writes an unnamed frame) above a row that is not
  all integers is one too. `header=True` or `False` settles it where the
  guess would be wrong.
- **A column** is named by the header's name where the header has it,
  else by its number from 1. A name two columns share, and columns named
  by a header's names that are numbers beside others named by number, are
  refused as ambiguous.
- **Messages** name the file, the line and the column, each at most a few
  hundred characters."""

import csv
import os
import re
import stat
import sys
from dataclasses import dataclass, replace
from itertools import repeat

from .refusal import Refusal

STANDARD_INPUT = "-"
LARGEST = 2**30  # bytes: a table larger than this is refused unread
READ_SIZE = 2**24
CHUNK_ROWS = 65536  # rows converted at once: what a column's cells hold at a time
MISSING = frozenset(("", "NaN", "NA", "N/A", "n/a", "null", "NULL", "nan", "-nan", "-NaN",
                     "#N/A", "#N/A N/A", "#NA", "<NA>", "None", "1.#IND", "-1.#IND",
                     "1.#QNAN", "-1.#QNAN"))
SEPARATORS = ("\t", ";", ",")  # in the order they are looked for
SHOWN_CHARACTERS = 40  # of a cell or a name in a message
SHOWN_NAMES = 8  # of a header's names in a message
_DIGITS = r"(?:[0-9]+(?:{point}[0-9]*)?|{point}[0-9]+)"
_EXPONENT = r"(?:[eEdD][+-]?[0-9]+)?"
NUMBER = re.compile(r"[+-]?" + _DIGITS.format(point=r"\.") + _EXPONENT)
COMMA_NUMBER = re.compile(r"[+-]?" + _DIGITS.format(point="[.,]") + _EXPONENT)
INFINITE = re.compile(r"[+-]?(?:inf|infinity)", re.IGNORECASE)
INTEGER = re.compile(r"[0-9]+")
LINE_END = re.compile(r"\r\n|\r|\n")
LINE_BREAK = re.compile(rb"\r\n|\r|\n")


@dataclass(frozen=True)
class UserTable:
    """A table's rows as the lines they stand on, not yet cut into cells,
    each with its line number from 1, its separator (None for runs of white
    space), and the header's names (None where there is none) and line."""

    name: str  # the file as the user named it ("standard input" for -)
    header: "tuple | None"
    header_line: int  # 0 where there is no header
    guessed_header: bool  # a header of integers, as pandas names unnamed columns
    separator: "str | None"
    quoted: bool  # whether a cell may be quoted, which needs a CSV reader
    text_rows: list  # the rows' lines
    lines: list  # the line number of each row
    width: int  # cells per row

    @property
    def decimal_comma(self):
        return self.separator == ";"


def read_out(table):
    """`table` without its rows' text, once its columns are read: the rest
    names its lines."""
    import numpy as np

    return replace(table, text_rows=[], lines=np.asarray(table.lines))


def shown(text, most=SHOWN_CHARACTERS):
    """`text` cut to `most` characters for a message."""
    return text if len(text) <= most else text[:most - 3] + "..."


def read_bytes(path):
    """The bytes of `path`, or of standard input for "-"; Refusal naming
    the file and the reason where it cannot be read, is a device, or holds
    more than LARGEST bytes."""
    name = "standard input" if path == STANDARD_INPUT else path
    try:
        if path == STANDARD_INPUT:
            if sys.stdin is None:
                return b""
            return bounded(sys.stdin.buffer, name, path)
        with open(path, "rb") as file:
            mode = os.fstat(file.fileno())
            if stat.S_ISCHR(mode.st_mode) or stat.S_ISBLK(mode.st_mode):
                raise Refusal(f"cannot read {path}: it is a device, not a table", path)
            if stat.S_ISREG(mode.st_mode) and mode.st_size > LARGEST:
                raise Refusal(too_large(name, mode.st_size), path)
            return bounded(file, name, path)
    except OSError as error:
        raise Refusal(f"cannot read {path}: {error.strerror or error}", path) from None


def too_large(name, size=None):
    held = f" ({size_text(size)})" if size else ""
    return f"{name}: larger than {size_text(LARGEST)}{held}, the most a table may be; not read"


def size_text(size):
    """A size in bytes, in GiB where it is one or more."""
    return f"{size / 2**30:.3g} GiB" if size >= 2**30 else f"{size} bytes"


def bounded(stream, name, path):
    """What `stream` holds, read in pieces, refused past LARGEST bytes."""
    data = bytearray()
    while True:
        piece = stream.read(READ_SIZE)
        if not piece:
            return data
        data += piece
        if len(data) > LARGEST:
            raise Refusal(too_large(name), path)


def decoded(data, name, path):
    """The text of the bytes `data`: UTF-8 (its byte-order mark dropped) or
    UTF-16; Refusal naming the first byte that is neither."""
    if data[:3] == b"\xef\xbb\xbf":
        encoding, data = "utf-8", data[3:]
    elif data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        encoding = "utf-16"
    elif b"\0" in data[:4096]:
        # UTF-16 without its mark: ASCII text has its zero bytes at every
        # other place, after (little-endian) or before each character.
        head = data[:4096]
        encoding = ("utf-16-le" if not any(head[1::2]) else "utf-16-be" if not any(head[0::2])
                    else None)
        if encoding is None:
            raise Refusal(f"{name}: holds zero bytes, as no text table does: not UTF-8 or "
                          "UTF-16 text", path)
    else:
        encoding = "utf-8"
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as error:
        line = (len(LINE_BREAK.split(data[:error.start])) if encoding == "utf-8" else None)
        where = f", line {line}" if line else ""
        raise Refusal(f"{name}{where}: byte 0x{data[error.start]:02x} is not "
                      f"{encoding.upper().replace('-LE', '').replace('-BE', '')} text; a table "
                      "must be UTF-8 or UTF-16", path, line) from None


def text_lines(text):
    """The lines of `text`, ended at \\n, \\r\\n or \\r only."""
    if "\r" not in text:
        return text.split("\n")
    return LINE_END.split(text)


def parsed(path, data, header=None):
    """The UserTable in the bytes `data` read from `path`; `header` True or
    False settles whether its first row is a header, where None guesses."""
    import numpy as np

    name = "standard input" if path == STANDARD_INPUT else path
    text = decoded(data, name, path)
    quoted = '"' in text
    all_lines = text_lines(text)
    del text
    # One pass in C over the lines: those that hold a row, and their numbers.
    stripped = list(map(str.strip, all_lines))
    kept = np.flatnonzero(np.fromiter(map(bool, stripped), bool, len(stripped))
                          & ~np.fromiter(map(str.startswith, stripped, repeat("#")), bool,
                                         len(stripped)))
    del stripped
    if not kept.size:
        raise Refusal(f"{name}: no rows (only empty lines and comments)", path)
    if kept[-1] - kept[0] + 1 == kept.size:
        rows = all_lines[kept[0]:kept[-1] + 1]
    else:
        rows = [all_lines[place] for place in kept]
    del all_lines
    numbers_of = (kept + 1).tolist()
    first = rows[0]
    separator = next((mark for mark in SEPARATORS if mark in first), None)
    quoted = quoted and separator is not None
    cells = [cell.strip() for cell in split_rows(rows[:1], separator, quoted)[0]]
    following = ([cell.strip() for cell in split_rows(rows[1:2], separator, quoted)[0]]
                 if len(rows) > 1 else [])
    guessed = False
    if header is None:
        header = not any(is_number(cell, separator == ";") for cell in cells)
        if not header and integer_names(cells) and not all(
                INTEGER.fullmatch(cell) for cell in following if cell not in MISSING):
            header = guessed = True
    names, header_line = None, 0
    if header:
        header_line = int(numbers_of[0])
        names = tuple(cells)
        while names and not names[-1]:
            names = names[:-1]  # a separator after the last name
        rows, numbers_of = rows[1:], numbers_of[1:]
    width = len(names) if names is not None else len(trimmed(cells))
    return UserTable(name, names, header_line, guessed, separator, quoted, rows, numbers_of,
                     width)


def integer_names(cells):
    """Whether `cells` are the integers 0 ... k-1 or 1 ... k, after an empty
    cell for an index: the names pandas gives unnamed columns."""
    names = cells[1:] if cells and not cells[0] else cells
    if not names or not all(INTEGER.fullmatch(name) for name in names):
        return False
    start = int(names[0])
    return start in (0, 1) and [int(name) for name in names] == list(
        range(start, start + len(names)))


def is_number(cell, decimal_comma=False):
    return bool((COMMA_NUMBER if decimal_comma else NUMBER).fullmatch(cell)
                or INFINITE.fullmatch(cell))


def trimmed(cells):
    """`cells` less the empty ones after the last: separators that end a
    row."""
    end = len(cells)
    while end > 1 and not cells[end - 1].strip():
        end -= 1
    return cells[:end]


def split_rows(rows, separator, quoted):
    """Each row of `rows` cut into its cells."""
    if separator is None:
        return [row.split() for row in rows]
    if quoted:
        return list(csv.reader(rows, delimiter=separator))
    return [row.split(separator) for row in rows]


def column_indexes(table, columns):
    """The index of each (option, COLUMN) of `columns` in `table`: a
    header's name where the header has it, else a number from 1. Refusal
    where one names none, a name stands twice, or names that are numbers
    stand beside numbers."""
    indexes, by_name, by_number = [], [], []
    for option, column in columns:
        if table.header is not None and column in table.header:
            places = [place for place, name in enumerate(table.header) if name == column]
            if len(places) > 1:
                numbers = [str(place + 1) for place in places]
                raise Refusal(f"{table.name}: {len(places)} columns are named "
                              f"{shown(column)!r} (columns {', '.join(numbers[:-1])} and "
                              f"{numbers[-1]}): name one by another name", table.name)
            indexes.append(places[0])
            by_name.append((option, column, places[0]))
        elif INTEGER.fullmatch(column) and 1 <= int(column) <= table.width:
            indexes.append(int(column) - 1)
            by_number.append((option, column))
        else:
            raise Refusal(f"{table.name}: no column {shown(column)!r}{columns_text(table)}",
                          table.name)
    numeric_names = [(option, column, place) for option, column, place in by_name
                     if INTEGER.fullmatch(column)]
    if numeric_names and by_number:
        (name_option, name, place), (number_option, number) = numeric_names[0], by_number[0]
        raise Refusal(f"{table.name}: ambiguous columns: {name_option} {name} is the header's "
                      f"name of column {place + 1}, but {number_option} {number} is no name in "
                      f"it, so column {number}; name both by the header's names, or give "
                      "--no-header to number them all", table.name)
    return indexes


def columns_text(table):
    """The table's columns for a message: its first names, and how many."""
    if table.header is None:
        return f" (it has {table.width} column{'s' * (table.width != 1)}, numbered from 1)"
    names = [shown(name) for name in table.header[:SHOWN_NAMES]]
    if len(table.header) > SHOWN_NAMES:
        return f" (its {len(table.header)} columns: {', '.join(names)}, ...)"
    return f" (its columns: {', '.join(names)})"


def columns(table, named, printed=None):
    """The columns `named` ((option, COLUMN) pairs) of `table` as numpy
    arrays of doubles, NaN where a cell is missing, read in one pass, and
    where `printed` names one of them, half the unit of the last digit each
    of its cells was printed to (printed_bounds) after them; Refusal
    naming the file, the line and the column of a row of another width or
    a cell that is no finite number."""
    import numpy as np

    indexes = column_indexes(table, named)
    arrays = [np.empty(len(table.text_rows)) for _ in named]
    bounds = np.empty(len(table.text_rows)) if printed is not None else None
    for start in range(0, len(table.text_rows), CHUNK_ROWS):
        rows = table.text_rows[start:start + CHUNK_ROWS]
        cells = chunk_cells(table, rows, start, indexes)
        for array, column_cells, (_, column) in zip(arrays, cells, named):
            array[start:start + len(rows)] = converted(table, column_cells, start, column)
        if printed is not None:
            bounds[start:start + len(rows)] = printed_bounds(
                cells[printed], arrays[printed][start:start + len(rows)], table.decimal_comma)
    return arrays + ([bounds] if printed is not None else [])


def labels(table, option, column):
    """The cells of `column` (named by `option`) as they stand, one a row:
    the labels of a table's groups."""
    index = column_indexes(table, [(option, column)])[0]
    found = []
    for start in range(0, len(table.text_rows), CHUNK_ROWS):
        rows = table.text_rows[start:start + CHUNK_ROWS]
        found += chunk_cells(table, rows, start, [index])[0]
    return found


def printed_bounds(cells, values, decimal_comma=False):
    """Half the unit of the last digit each of `cells` (of the numbers
    `values`) was printed to, where the cells share one fixed format, as
    printf's %.8f or %.4e writes them: 5e-09 of 0.12345678, 5e-08 of
    1.2346e-03. All 0 where they do not (Python's repr, %g: digits that
    vary from cell to cell are a number's shortest exact form, or say
    nothing of the digits dropped), and where a cell has 15 significant
    digits or more (as exact as a double is); 0 for a missing cell."""
    import numpy as np

    given = ~np.isnan(values)
    zeros = np.zeros(len(cells))
    if not given.any():
        return zeros
    text = np.char.lower(np.array(cells, dtype=str)[given])
    mantissa, _, exponent = np.char.partition(np.char.replace(text, "d", "e"), "e").T
    point = np.char.find(mantissa, "," if decimal_comma else ".")
    if decimal_comma:
        point = np.maximum(point, np.char.find(mantissa, "."))
    places = np.where(point < 0, 0, np.char.str_len(mantissa) - point - 1)
    scientific = exponent != ""
    if np.unique(places).size != 1 or np.unique(scientific).size != 1:
        return zeros  # no one format
    powers = np.where(np.char.str_len(np.char.strip(exponent, "+-")) > 0, exponent, "0")
    with np.errstate(over="ignore", invalid="ignore"):
        unit = 10.0 ** (powers.astype(int) - places)
        if np.any(~(np.abs(values[given]) < 1e14 * unit)):
            return zeros  # printed as exactly as a double holds
    bounds = zeros.copy()
    bounds[given] = 0.5 * unit
    return bounds


def chunk_cells(table, rows, start, indexes):
    """The cells at `indexes` of `rows` (the table's rows from `start`),
    one list per index; Refusal for a row of another width."""
    separator, width = table.separator, table.width
    if separator is not None and not table.quoted:
        # Most tables: every row of the same width, or each ending in one
        # separator more, cut at C's speed.
        counts = set(map(str.count, rows, [separator] * len(rows)))
        stride = width + 1 if counts == {width} and all(
            row.rstrip(" ").endswith(separator) for row in rows) else width
        if counts == {stride - 1}:
            joined = separator.join(rows)
            flat = joined.split(separator)
            if " " not in joined and "\r" not in joined:
                return [flat[index::stride] for index in indexes]
            return [[cell.strip() for cell in flat[index::stride]] for index in indexes]
    split = split_rows(rows, separator, table.quoted)
    for offset, row in enumerate(split):
        if len(row) != width:
            cells = trimmed(row) if len(row) > width else row
            if len(cells) != width:
                line = table.lines[start + offset]
                raise Refusal(f"{table.name}, line {line}: {len(cells)} cells where the "
                              f"{'header has' if table.header is not None else 'first row has'}"
                              f" {width}", table.name, line)
    return [[row[index].strip() for row in split] for index in indexes]


def converted(table, cells, start, column):
    """`cells` (the table's rows from `start`, in `column`) as doubles;
    Refusal naming the line of one that is no finite number."""
    import numpy as np

    # Most columns: plain numbers only. Of the marks a number may hold,
    # float's grammar is the table's.
    joined = "\n".join(cells).encode("utf-8", "surrogateescape")
    if not joined.translate(None, NUMBER_MARKS):
        if table.decimal_comma:
            joined = joined.replace(b",", b".")
        try:
            values = np.array(joined.translate(FORTRAN_BYTES).split(b"\n"), dtype=float)
        except ValueError:
            values = None
        if values is not None and np.all(np.isfinite(values)):
            return values
    values = np.empty(len(cells))
    for offset, cell in enumerate(cells):
        if cell in MISSING:
            values[offset] = np.nan
            continue
        line = table.lines[start + offset]
        if not is_number(cell, table.decimal_comma) or INFINITE.fullmatch(cell):
            what = "a finite number" if INFINITE.fullmatch(cell) else "a number"
            raise Refusal(f"{table.name}, line {line}, column {shown(column)}: "
                          f"{shown(cell)!r} is not {what}", table.name, line)
        value = float(cell.replace(",", ".").translate(FORTRAN_EXPONENT))
        if not np.isfinite(value):
            raise Refusal(f"{table.name}, line {line}, column {shown(column)}: "
                          f"{shown(cell)!r} is beyond what a double holds", table.name, line)
        values[offset] = value
    return values


FORTRAN_EXPONENT = str.maketrans("dD", "eE")
FORTRAN_BYTES = bytes.maketrans(b"dD", b"eE")
NUMBER_MARKS = b"0123456789.,+-eEdD\n"
