"""The tables users have, as other programs write them, through
`convergence_report fit`: one case a row, its bytes, its command line, the
exit status and the first line it must print (the fit, or the one-line
refusal); and pandas columns given to the library as users hold them."""

import math
import os
import pickle
import stat

import numpy as np
import pytest

from convergence_report import cli, extrapolate, observed_order, user_tables

N = np.arange(10, 120)
H = 4 / N
ERRORS = 0.1 * H**4 * (1 + 0.3 * H)
VALUES = 3 + 0.7 * H**2 * (1 + 0.2 * H)
FIT = str(observed_order(H, ERRORS))
ALL_BUT = {k: str(observed_order(np.delete(H, k), np.delete(ERRORS, k))) for k in (0, 2)}


def table(separator=",", header="n,h,error,value", cell=repr, end="\n", comment="", rows=None):
    """The rows n, h, error, value: each cell `cell` of its number (or the
    text `rows` gives for a row), under `header` and `comment` lines."""
    lines = [comment] if comment else []
    lines += [header.replace(",", separator)] if header else []
    for place, numbers in enumerate(zip(N, H, ERRORS, VALUES)):
        cells = [str(numbers[0])] + [cell(number) for number in numbers[1:]]
        lines.append(separator.join(rows(place, cells) if rows else cells))
    return (end.join(lines) + end).encode()


def replaced(place, column, text):
    """rows= for table(): row `place`'s cell `column` made `text`."""
    return lambda row, cells: ([text if index == column else cell
                                for index, cell in enumerate(cells)] if row == place else cells)


def fortran(number):
    return f"{number:.17E}".replace("E", "D")


def decimal_comma(number):
    return repr(number).replace(".", ",")


MISSING_MARKERS = ["NaN", "NA", "N/A", "null", "nan", "#N/A"]


def missing_markers(place, cells):
    return [MISSING_MARKERS[place - 3] if index == 2 and 3 <= place < 9 else cell
            for index, cell in enumerate(cells)]


def cut_finest(place, cells):
    # A killed run's last cell: 1.0239e-06 written as far as 1.0239.
    return cells[:2] + [f"{ERRORS[-1]:.4e}".split("e")[0]] + cells[3:] \
        if place == N.size - 1 else cells


KEPT = (np.arange(N.size) < 3) | (np.arange(N.size) >= 9)  # rows missing_markers keeps
HUGE_HEADER = ",".join(f"c{index}" for index in range(100000))


def gnuplot_blocks():
    # Blocks of rows between blank lines, each under a comment.
    text = table(" ", header="", comment="# block 1").decode().split("\n")
    return "\n".join(text[:40] + ["", "", "# block 2"] + text[40:]).encode()


def pandas_index(place, cells):
    return [str(place)] + cells


CASES = [
    # (id, bytes, arguments, status, first line: {path} and {fit} filled in)
    ("csv", table(), ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("whitespace, no header", table("   ", header=""), ["--h", "2", "--error", "3"], 0,
     "{path}: {fit}"),
    ("Fortran E formats", table(" ", header="", cell=lambda number: f" {number:.17E}"),
     ["--h", "2", "--error", "3"], 0, "{path}: {fit}"),
    ("a byte-order mark and CR LF", b"\xef\xbb\xbf" + table(end="\r\n"),
     ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("no final line end", table()[:-1], ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("gnuplot's blocks", gnuplot_blocks(), ["--h", "2", "--error", "3"], 0, "{path}: {fit}"),
    ("numpy.savetxt, its header a comment", table(" ", header="# n h error value"),
     ["--h", "2", "--error", "3"], 0, "{path}: {fit}"),
    ("pandas' to_csv with its index", table(header=",n,h,error,value", rows=pandas_index),
     ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("trailing commas", table(end=",\n"), ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("two columns of one name", table(header="n,h,error,error"),
     ["--h", "h", "--error", "error"], 1,
     "{path}: 2 columns are named 'error' (columns 3 and 4): name one by another name"),
    ("pandas' integer header", table(header="0,1,2,3"), ["--h", "1", "--error", "2"], 0,
     "{path}: {fit}"),
    ("pandas' integer header beside an index", table(header=",0,1,2", rows=lambda p, c: c),
     ["--h", "0", "--error", "1"], 0, "{path}: {fit}"),
    ("names and numbers mixed", table(header="0,1,2,3"), ["--h", "1", "--error", "4"], 1,
     "{path}: ambiguous columns: --h 1 is the header's name of column 2, but --error 4 is no "
     "name in it, so column 4; name both by the header's names, or give --no-header to "
     "number them all"),
    ("no header, a dash in a column not fitted", table(header="", rows=replaced(0, 3, "-")),
     ["--h", "2", "--error", "3"], 0, "{path}: {fit}"),
    ("no header, Fortran D exponents", table(header="", cell=fortran),
     ["--h", "2", "--error", "3"], 0, "{path}: {fit}"),
    ("--no-header reads the names as a row", table(),
     ["--h", "2", "--error", "3", "--no-header"], 1,
     "{path}, line 1, column 2: 'h' is not a number"),
    ("--header takes the first row as names", table(header=""),
     ["--h", "2", "--error", "3", "--header"], 0, "{path}: " + ALL_BUT[0]),
    ("tsv, its first cell empty", table("\t", rows=replaced(4, 0, "")),
     ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("tsv, its last cell empty", table("\t", rows=replaced(4, 3, "")),
     ["--h", "h", "--value", "value"], 0,
     "{path}: " + str(extrapolate(np.delete(H, 4), np.delete(VALUES, 4)))),
    ("tsv, each row ending in a tab", table("\t", end="\t\n"),
     ["--n", "n", "--interval", "4", "--error", "error"], 0, "{path}: {fit}"),
    ("pandas' missing markers", table(rows=missing_markers), ["--h", "h", "--error", "error"],
     0, "{path}: " + str(observed_order(H[KEPT], ERRORS[KEPT]))),
    ("a form feed, U+2028 and \\x1e in comments", b"# a\x0cb\n# c\xe2\x80\xa8d\x1e\n"
     + table(rows=replaced(2, 2, "0.0O1")), ["--h", "h", "--error", "error"], 1,
     "{path}, line 6, column error: '0.0O1' is not a number"),
    ("lone CR line ends", table(end="\r"), ["--h", "h", "--error", "error"], 0,
     "{path}: {fit}"),
    ("semicolons and decimal commas", table(";", cell=decimal_comma),
     ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("UTF-16 with its mark", table().decode().encode("utf-16"),
     ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("UTF-16 without a mark", table().decode().encode("utf-16-le"),
     ["--h", "h", "--error", "error"], 0, "{path}: {fit}"),
    ("Latin-1", "# écrit par mon solveur\n".encode("latin-1") + table(),
     ["--h", "h", "--error", "error"], 1,
     "{path}, line 1: byte 0xe9 is not UTF-8 text; a table must be UTF-8 or UTF-16"),
    ("a wrong name in a huge header", (HUGE_HEADER + "\n").encode(),
     ["--h", "h", "--error", "error"], 1,
     "{path}: no column 'h' (its 100000 columns: c0, c1, c2, c3, c4, c5, c6, c7, ...)"),
    ("values that never change", table(rows=lambda place, cells: cells[:3] + ["3.0"]),
     ["--h", "2", "--value", "value"], 0,
     "{path}: limit 3.0000000000000000 +/- 0.0000000000000007, order untold: the values do "
     "not change as h shrinks beyond their rounding"),
    ("a cell cut short in the finest row", table(rows=cut_finest),
     ["--h", "h", "--error", "error"], 0,
     "{path}: " + str(observed_order(H[:-1], ERRORS[:-1]))),
]


@pytest.mark.parametrize("data, arguments, status, first",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_each_table_as_users_have_it(tmp_path, capsys, data, arguments, status, first):
    path = tmp_path / "mine.csv"
    path.write_bytes(data)
    done = cli.run(["fit", str(path), *arguments])
    out, err = capsys.readouterr()
    expected = first.format(path=path, fit=FIT)
    assert done == status, err
    if status:
        assert out == "" and err == f"convergence_report: {expected}\n"
        assert len(err) < 400
    else:
        assert err == "" and out.splitlines()[0] == expected


def test_a_fifo_is_read_as_a_file_is(tmp_path, capsys):
    import threading

    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs here")
    path = tmp_path / "fifo"
    os.mkfifo(path)
    writer = threading.Thread(target=path.write_bytes, args=(table(),))
    writer.start()
    try:
        assert cli.run(["fit", str(path), "--h", "h", "--error", "error"]) == 0
    finally:
        writer.join(timeout=60)
    assert capsys.readouterr().out.splitlines()[0] == f"{path}: {FIT}"


def fitted(capsys, tmp_path, data, *arguments):
    path = tmp_path / "mine.csv"
    path.write_bytes(data)
    assert cli.run(["fit", str(path), *arguments]) == 0
    return capsys.readouterr().out


def test_the_header_line_is_said_and_a_guessed_one_why(tmp_path, capsys):
    out = fitted(capsys, tmp_path, table(comment="# mine"), "--h", "h", "--error", "error")
    assert "  header: line 2\n" in out
    out = fitted(capsys, tmp_path, table(header="0,1,2,3"), "--h", "1", "--error", "2")
    assert ("  header: line 1 (integers, as pandas names unnamed columns; --no-header reads "
            "it as a row)\n") in out
    out = fitted(capsys, tmp_path, table(header=""), "--h", "2", "--error", "3")
    assert "  header:" not in out


def test_missing_cells_are_counted_and_the_cut_row_named_by_its_line(tmp_path, capsys):
    out = fitted(capsys, tmp_path, table(rows=missing_markers), "--h", "h", "--error", "error")
    assert "  rows missing a cell: 6, left out\n" in out
    out = fitted(capsys, tmp_path, table(rows=cut_finest), "--h", "h", "--error", "error")
    # The finest row stands on line 111 (after the header), its error
    # 1.2895 where the law gives 1.2895e-07.
    assert "  rows left out: line 111 (its error 1e+07 times what the law of all the others " \
           "gives there) left out\n" in out


def test_json_says_the_header_line(tmp_path, capsys):
    import json

    out = fitted(capsys, tmp_path, table(), "--h", "h", "--error", "error", "--json")
    record = json.loads(out)
    assert record["header_line"] == 1 and record["text"] == FIT


@pytest.mark.parametrize("arguments, message", [
    (["--h", "", "--error", "3"], "argument --h: COLUMN is empty"),
    (["--h", "1", "--error", " "], "argument --error: COLUMN is empty"),
    (["--n", "1", "--value", ""], "argument --value: COLUMN is empty"),
    (["--h", "1", "--error", "2", "--header", "--no-header"], "not allowed with argument"),
])
def test_empty_columns_are_usage_errors(capsys, arguments, message):
    with pytest.raises(SystemExit) as exit_:
        cli.run(["fit", "mine.csv", *arguments])
    err = capsys.readouterr().err
    assert exit_.value.code == 2 and err.count("\n") == 1 and message in err


def test_a_name_that_no_header_has_is_a_missing_column_not_a_crash(tmp_path, capsys):
    path = tmp_path / "mine.csv"
    path.write_bytes(table())
    assert cli.run(["fit", str(path), "--h", "²", "--error", "error"]) == 1
    assert capsys.readouterr().err == (f"convergence_report: {path}: no column '²' (its "
                                       "columns: n, h, error, value)\n")


def test_a_device_is_refused_unread(capsys):
    if not os.path.exists("/dev/zero") or not stat.S_ISCHR(os.stat("/dev/zero").st_mode):
        pytest.skip("no /dev/zero here")
    assert cli.run(["fit", "/dev/zero", "--h", "1", "--error", "2"]) == 1
    assert capsys.readouterr().err == ("convergence_report: cannot read /dev/zero: it is a "
                                       "device, not a table\n")


def test_a_table_past_the_largest_is_refused_before_it_is_read_whole(
        tmp_path, capsys, monkeypatch):
    path = tmp_path / "mine.csv"
    path.write_bytes(table())
    monkeypatch.setattr(user_tables, "LARGEST", 1000)
    reads = []
    real_bounded = user_tables.bounded
    monkeypatch.setattr(user_tables, "bounded", lambda *given: reads.append(1)
                        or real_bounded(*given))
    assert cli.run(["fit", str(path), "--h", "h", "--error", "error"]) == 1
    size = path.stat().st_size
    assert capsys.readouterr().err == (f"convergence_report: {path}: larger than 1000 bytes "
                                       f"({size} bytes), the most a table may be; not read\n")
    assert reads == []  # told by its size, not by reading it


def test_standard_input_past_the_largest_is_refused(capsys, monkeypatch):
    import io
    import sys

    monkeypatch.setattr(user_tables, "LARGEST", 1000)
    monkeypatch.setattr(user_tables, "READ_SIZE", 100)
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(table())))
    assert cli.run(["fit", "-", "--h", "h", "--error", "error"]) == 1
    assert capsys.readouterr().err == ("convergence_report: standard input: larger than 1000 "
                                       "bytes, the most a table may be; not read\n")


def test_a_slow_fit_says_so_on_a_terminal_only(tmp_path, capsys, monkeypatch):
    import sys
    import threading

    from convergence_report import fit_command

    path = tmp_path / "mine.csv"
    path.write_bytes(table())
    said = threading.Event()
    real_write = fit_command.write_error

    def write_error(text):
        real_write(text)
        said.set()

    real_fit = fit_command.fit_text

    def slow_fit(arguments):  # the fit goes on until the notice is out
        said.wait(timeout=60)
        return real_fit(arguments)

    monkeypatch.setattr(fit_command, "write_error", write_error)
    monkeypatch.setattr(fit_command, "fit_text", slow_fit)
    monkeypatch.setattr(fit_command, "PATIENCE", 0.01)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    assert cli.run(["fit", str(path), "--h", "h", "--error", "error"]) == 0
    out, err = capsys.readouterr()
    assert err == f"convergence_report: fitting {path}: a large table, please wait...\n"
    assert out.startswith(f"{path}: {FIT}")
    said.clear()
    monkeypatch.setattr(sys.stderr, "isatty", lambda: False, raising=False)
    monkeypatch.setattr(fit_command, "fit_text", real_fit)
    assert cli.run(["fit", str(path), "--h", "h", "--error", "error"]) == 0
    assert capsys.readouterr().err == "" and not said.is_set()


# pandas ----------------------------------------------------------------------

@pytest.fixture
def pandas():
    return pytest.importorskip("pandas")


@pytest.mark.parametrize("fit, column", [(observed_order, ERRORS), (extrapolate, VALUES)],
                         ids=["errors", "values"])
def test_series_are_paired_by_their_labels(pandas, fit, column):
    h, series = pandas.Series(H, index=N), pandas.Series(column, index=N)
    assert fit(h, series[::-1]) == fit(H, column)
    shuffled = np.random.default_rng(3).permutation(N.size)
    assert fit(h.iloc[shuffled], series) == fit(H[shuffled], column[shuffled])


@pytest.mark.parametrize("index", ["other labels", "repeated labels"])
def test_series_of_other_labels_are_refused_naming_both_indexes(pandas, index):
    h = pandas.Series(H)
    labels = N if index == "other labels" else np.repeat(np.arange(N.size // 2), 2)
    with pytest.raises(ValueError) as refused:
        observed_order(h, pandas.Series(ERRORS, index=labels))
    message = str(refused.value)
    assert message.startswith("h and error are pandas Series whose index labels differ: h's "
                              "RangeIndex of 110 labels, 0 to 109, error's ")
    assert "\n" not in message and len(message) < 300
    assert ("labels repeated" in message) == (index == "repeated labels")


def test_a_series_beside_an_array_is_paired_by_place(pandas):
    assert observed_order(pandas.Series(H, index=N[::-1]), ERRORS) == observed_order(H, ERRORS)


@pytest.mark.parametrize("fit", [
    lambda: extrapolate([0.4, 0.2, 0.1], [3.1, 3.025, 3.00625]),  # NaN uncertainties
    lambda: extrapolate(H, VALUES),
    lambda: observed_order(H, ERRORS),
], ids=["three grids", "values", "errors"])
def test_results_equal_their_pickled_copies(fit):
    result = fit()
    copy = pickle.loads(pickle.dumps(result))
    assert copy == result and not copy != result and hash(copy) == hash(result)
    assert math.isnan(result.limit_uncertainty) == (result.rows == 3) \
        if hasattr(result, "limit_uncertainty") else True


def test_errors_printed_to_fixed_decimals_are_fitted_with_half_the_last_digit(
        tmp_path, capsys):
    # As the study's own tables print them: %.8f, the finest rows zeros.
    n = np.arange(10, 400)
    h = 4 / n
    errors = 0.02 * h**3.605 * (1 + 0.4 * h)
    text = "".join(f"{steps}\t{error:.8f}\t\n" for steps, error in zip(n, errors))
    out = fitted(capsys, tmp_path, text.encode(), "--n", "1", "--interval", "4", "--error", "2")
    printed = np.array([float(f"{error:.8f}") for error in errors])
    law = observed_order(h, printed, np.full(h.size, 5e-9))
    assert out.splitlines()[0].endswith(f": {law}")
    assert abs(law.order - 3.605) <= law.uncertainty < 0.1
    assert "  error bound: half the last printed digit of each error, 5e-09\n" in out
    # Printed as exactly as doubles hold them, the errors have no bound.
    assert "error bound" not in fitted(capsys, tmp_path, table(), "--h", "h", "--error",
                                       "error")
