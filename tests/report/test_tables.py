"""Which tables the report believes: only those the study could have
written, every row confirmed against the methods, whatever reads well."""

import math
import os
import re
import socket
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from conftest import EXPECTED_REPORT, SCRIPT, TABLES, ending, entries, table_bytes

from convergence_report import Refusal, analysis, cli, sweeps
from convergence_report import tables as table_rules
from convergence_report.methods import HEUN, RK4


def rows(path):
    return path.read_bytes().splitlines(keepends=True)


def replace_y(row, new_y, new_error=None):
    """A row with another y (and error), as the study would print them."""
    n, _, error, rest = row.split(b"\t")
    error = b"%.8f" % new_error if new_error is not None else error
    return b"\t".join([n, b"%.8f" % new_y, error, rest])


def renumbered(lines, first):
    """Rows with their n set to first, first + 1, ..."""
    return [b"%d\t" % (first + index) + line.split(b"\t", 1)[1]
            for index, line in enumerate(lines)]


def splice(first_method_rows, later_rows, at):
    return b"".join(first_method_rows[:at - 1]) + b"".join(renumbered(later_rows[at - 1:], at))


def reflected(folder):
    exact = sweeps.reference_value()
    lines = rows(folder / "HEUN.txt")
    return b"".join(lines[:3] + [replace_y(line, 2 * exact - float(line.split(b"\t")[1]))
                                 for line in lines[3:]])


def swapped(folder):
    lines = rows(folder / "HEUN.txt")
    lines[9], lines[39] = renumbered([lines[39]], 10)[0], renumbered([lines[9]], 40)[0]
    return b"".join(lines)


def first_order(folder):
    """Heun's first 3 rows, then a made-up table whose error falls as 1 / n."""
    exact = sweeps.reference_value()
    made_up = [b"%d\t%.8f\t%.8f\t\n" % (n, exact + 0.5 / n, 0.5 / n) for n in range(4, 10000)]
    return b"".join(rows(folder / "HEUN.txt")[:3] + made_up)


def moved_by_one_unit(folder):
    """One y moved by one unit of the 8th decimal away from the exact value,
    its error moved to match, at the first row from 100 on whose printed y
    lies well inside its rounding interval."""
    lines = rows(folder / "HEUN.txt")
    printed = np.array([float(line.split(b"\t")[1]) for line in lines])
    computed = sweeps.end_values(HEUN, printed.size)
    row = 100 + int(np.argmax(np.abs(printed - computed)[99:] < 1e-9))
    exact = sweeps.reference_value()
    y = printed[row - 1] + (1e-8 if printed[row - 1] > exact else -1e-8)
    lines[row - 1] = replace_y(lines[row - 1], y, abs(exact - y))
    moved_by_one_unit.row = row
    return b"".join(lines)


# Tables that read well, with every error |exact - y|, that the study could
# not have written: each refused at its first wrong row.
FORGERIES = [
    ("heun_then_rk4_from_row_4", "HEUN.txt",
     lambda f: splice(rows(f / "HEUN.txt"), rows(f / "RK4.txt"), 4), lambda: 4),
    ("heun_then_rk4_from_row_100", "HEUN.txt",
     lambda f: splice(rows(f / "HEUN.txt"), rows(f / "RK4.txt"), 100), lambda: 100),
    ("rk4_then_heun_from_row_4", "RK4.txt",
     lambda f: splice(rows(f / "RK4.txt"), rows(f / "HEUN.txt")[:226], 4), lambda: 4),
    ("rk4_then_heun_from_row_200", "RK4.txt",
     lambda f: splice(rows(f / "RK4.txt"), rows(f / "HEUN.txt")[:226], 200), lambda: 200),
    ("y_reflected_about_the_exact_value_from_row_4", "HEUN.txt", reflected, lambda: 4),
    ("rows_10_and_40_swapped", "HEUN.txt", swapped, lambda: 10),
    ("a_first_order_table_behind_heuns_first_rows", "HEUN.txt", first_order, lambda: 4),
    ("one_y_moved_by_one_unit_of_the_8th_decimal", "HEUN.txt", moved_by_one_unit,
     lambda: moved_by_one_unit.row),
]


@pytest.mark.parametrize("table, forge, first_wrong_row", [case[1:] for case in FORGERIES],
                         ids=[case[0] for case in FORGERIES])
def test_a_forged_table_is_refused_at_its_first_wrong_row(
        tables, capsys, table, forge, first_wrong_row):
    path = tables / table
    path.write_bytes(forge(tables))
    assert cli.run([str(tables)]) == 1
    row = first_wrong_row()
    method = HEUN if table == "HEUN.txt" else RK4
    expected = sweeps.end_values(method, row)[-1]
    assert re.fullmatch(rf"convergence_report: {re.escape(str(path))}, row {row}: y is "
                        rf"-?[0-9]+\.[0-9]{{8}}, where {method.label} gives {expected:.8f}: "
                        rf"not the {method.name} table the study writes\n",
                        capsys.readouterr().err)
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def printed_units(path):
    """A table's printed y and error as whole units of the 8th decimal."""
    columns = [line.split(b"\t")[1:3] for line in rows(path)]
    return tuple(np.array([int(column[which].replace(b".", b"")) for column in columns])
                 for which in (0, 1))


def as_printed(units):
    """What a printed number of `units` reads as: k / 10^8 is rounded once,
    as float("%.8f" text) is."""
    return units / 1e8


def within_room_of_a_boundary(values):
    """The rows (from 1) whose exact double lies within the room of a point
    where its 8 decimals round the other way."""
    room = Fraction(table_rules.ROOM)
    near = []
    for row, value in enumerate(values.tolist(), 1):
        units = Fraction(value) * 10**8
        if abs(units - math.floor(units) - Fraction(1, 2)) / 10**8 <= room:
            near.append(row)
    return near


# The only values of the real tables that lie within the room of a
# rounding boundary: there the report cannot tell which way a C library
# rounded, so one of the two one-unit moves passes.
NEAR_A_BOUNDARY = {("HEUN", "y"): [871, 5295], ("HEUN", "error"): [9495]}
# And the moves that pass there: y at 5295 up, alone or with its error
# following; y at 871 down alone (with its error following, the error does
# not pass); the error at 9495 down.
PASSING_MOVES = {("HEUN", "y", 1): [5295], ("HEUN", "y alone", 1): [5295],
                 ("HEUN", "y alone", -1): [871], ("HEUN", "error", -1): [9495]}


@pytest.mark.parametrize("method", [RK4, HEUN], ids=lambda m: m.name)
def test_every_one_unit_move_of_either_column_is_refused_at_its_row(study_tables, method):
    """Each row's y moved one unit up or down, alone and with the error as
    the study would print it for that y, and each row's error moved alone:
    61,350 forgeries over both tables, each checked at its row by the
    function that reading uses."""
    exact = sweeps.reference_value()
    y_units, error_units = printed_units(study_tables / f"{method.name}.txt")
    computed_y, computed_error = table_rules.recomputed_values(method, y_units.size)
    wrong_y, wrong_error = table_rules.wrong_rows(as_printed(y_units), as_printed(error_units),
                                                  computed_y, computed_error)
    assert not (wrong_y | wrong_error).any()  # the real rows pass
    for column, values in (("y", computed_y), ("error", computed_error)):
        assert within_room_of_a_boundary(values) == NEAR_A_BOUNDARY.get((method.name, column), [])
    for direction in (1, -1):
        moved_y = as_printed(y_units + direction)
        its_error = np.array([float(b"%.8f" % abs(exact - y)) for y in moved_y])
        wrong_y, wrong_error = table_rules.wrong_rows(moved_y, its_error, computed_y,
                                                      computed_error)
        passing = np.flatnonzero(~(wrong_y | wrong_error)) + 1
        assert passing.tolist() == PASSING_MOVES.get((method.name, "y", direction), [])
        wrong_y, wrong_error = table_rules.wrong_rows(moved_y, as_printed(error_units),
                                                      computed_y, computed_error)
        passing = np.flatnonzero(~(wrong_y | wrong_error)) + 1
        assert passing.tolist() == PASSING_MOVES.get((method.name, "y alone", direction), [])
        wrong_y, wrong_error = table_rules.wrong_rows(
            as_printed(y_units), as_printed(error_units + direction), computed_y, computed_error)
        passing = np.flatnonzero(~(wrong_y | wrong_error)) + 1
        assert passing.tolist() == PASSING_MOVES.get((method.name, "error", direction), [])


@pytest.mark.parametrize("study, offset, wrong", [
    (0.0, table_rules.PRINTED_ROOM, False),
    (0.0, np.nextafter(table_rules.PRINTED_ROOM, 1), True),  # the smallest forgery beyond
    (0.0, -table_rules.PRINTED_ROOM, False),
    (0.0, np.nextafter(-table_rules.PRINTED_ROOM, -1), True),
    # What the room is for, at a y: half a unit plus the most exp has moved
    # a value; and just beyond the room.
    (75.33897899, 0.5e-8 + 2.9e-14, False),
    (75.33897899, -0.5e-8 - 2.9e-14, False),
    (75.33897899, 0.5e-8 + 1.05e-12, True),
    (75.33897899, -0.5e-8 - 1.05e-12, True),
])
def test_a_printed_value_is_held_to_half_a_unit_and_the_room(study, offset, wrong):
    assert table_rules.misprinted(np.array([study + offset]), np.array([study])).tolist() == \
        [wrong]


@pytest.mark.parametrize("line_end", [b"\n", b"\r\n"], ids=["LF", "CR_LF"])
def test_the_real_tables_pass_with_either_line_end(tables, line_end):
    for table in TABLES:
        path = tables / table
        path.write_bytes(path.read_bytes().replace(b"\n", line_end))
    results = analysis.read(tables)
    assert [int(result.n[-1]) for result in results] == [226, 9999]
    assert analysis.report_text(results) == EXPECTED_REPORT


# Which tables the study could have ended where they end: the rules that
# need only the printed errors, on made-up tables.
WHOLE_TABLE_CASES = [
    ("ends_at_its_first_error_below_1e-8", RK4, ending(2e-8, 1.2e-8, 0.9e-8), None),
    ("ends_at_an_error_printed_as_0", RK4, ending(2e-8, 0.4e-8), None),
    ("ends_at_the_bound_still_above_1e-8", RK4, [1e-3] * 999, None),
    ("ends_at_the_bound_of_heun", HEUN, [1e-6] * 9999, None),
    # 0.00000001 may stand for an error just below 1e-8: the study may have
    # stopped there, so that is no proof of a cut.
    ("ends_at_an_error_printed_as_1e-8", RK4, ending(3e-8, 1.4e-8), None),
    ("cut_where_the_error_is_2e-8", RK4, ending(3e-8, 2e-8),
     "RK4.txt ends at row 300 before the study would have ended it"),
    ("cut_far_from_its_end", HEUN, [1e-3] * 3000,
     "HEUN.txt ends at row 3000 before the study would have ended it"),
    ("goes_on_after_an_error_printed_as_0", RK4, [1e-3, 1e-3, 1e-3, 1e-4, 0.0, 1e-5],
     "RK4.txt, row 5: the error is below 1e-8, where the study ends its table, "
     "yet more rows follow"),
    ("goes_beyond_the_bound", RK4, [1e-3] * 1000,
     "RK4.txt, row 1000: n is not below the study's bound of 1000"),
]


@pytest.mark.parametrize("method, errors, message", [case[1:] for case in WHOLE_TABLE_CASES],
                         ids=[case[0] for case in WHOLE_TABLE_CASES])
def test_only_a_table_the_study_could_have_ended_there_is_whole(method, errors, message):
    path = Path(f"{method.name}.txt")
    try:
        table = table_rules.parse_rows(table_bytes(errors), path, method)
        table_rules.check_whole(table, method)
    except Refusal as refusal:
        assert str(refusal) == message
    else:
        assert message is None and table.error.size == len(errors)


@pytest.mark.parametrize("table, rows_kept, message", [
    # The study's own rows, one too many or one too few: the sweep's own
    # errors say where it ends (at 225 RK4's is above 1e-8 by 7e-11).
    ("RK4.txt", 227, "RK4.txt, row 227: the study ends this table at row 226, the first "
                     "whose error is below 1e-8"),
    ("RK4.txt", 225, "RK4.txt ends at row 225 before the study would have ended it"),
    ("HEUN.txt", 3000, "HEUN.txt ends at row 3000 before the study would have ended it"),
])
def test_the_sweeps_say_where_a_table_ends(tables, table, rows_kept, message):
    path = tables / table
    lines = rows(path)
    if rows_kept > len(lines):  # the study's next row, as it would print it
        n = len(lines) + 1
        y = sweeps.end_values(RK4, n)[-1]
        lines.append(b"%d\t%.8f\t%.8f\t\n" % (n, y, abs(sweeps.reference_value() - y)))
    path.write_bytes(b"".join(lines[:rows_kept]))
    with pytest.raises(Refusal) as refusal:
        analysis.read(tables)
    assert str(refusal.value) == f"{tables / message}"


def append(data):
    return lambda content: content + data


def replace_row(row, text):
    def spoil(content):
        lines = content.split(b"\n")
        lines[row - 1] = text
        return b"\n".join(lines)

    return spoil


def with_leading_zeros(row, column, zeros):
    """Row `row` with `zeros` before its number in `column` (1: y, 2: the
    error), which %.8f never writes."""
    def spoil(content):
        lines = content.split(b"\n")
        fields = lines[row - 1].split(b"\t")
        fields[column] = zeros + fields[column]
        lines[row - 1] = b"\t".join(fields)
        return b"\n".join(lines)

    return spoil


def first_rows(count):
    return lambda content: b"".join(content.splitlines(keepends=True)[:count])


# A name, the table it spoils, how, and a text the message must hold.
REFUSALS = [
    ("empty table", "RK4.txt", lambda content: b"", "is empty"),
    ("row without the trailing tab", "RK4.txt", replace_row(5, b"5\t75.80000000\t0.50000000"),
     "row 5: not"),
    ("row with an extra column", "HEUN.txt", replace_row(8, b"8\t75.8\t0.5\t7\t"), "row 8: not"),
    ("junk after the numbers", "RK4.txt", replace_row(5, b"5abc\t75.8xyz\t0.5QQ\t"), "row 5: not"),
    ("not a number", "RK4.txt", replace_row(7, b"7\t75.10000000\tnot-a-number\t"), "row 7: not"),
    ("decimals other than 8", "RK4.txt", replace_row(7, b"7\t75.1\t0.1\t"), "row 7: not"),
    ("invalid UTF-8 byte", "HEUN.txt", append(b"\xff"), "row 10000 is incomplete"),
    ("comment line", "RK4.txt", lambda content: b"# a comment\n" + content, "row 1: not"),
    ("blank line", "HEUN.txt", replace_row(20, b"20\t75.00000000\t0.10000000\t\n"), "row 21: not"),
    ("negative error", "RK4.txt", replace_row(3, b"3\t75.10000000\t-0.50000000\t"), "row 3: not"),
    ("exponent notation", "HEUN.txt", replace_row(9, b"9\t75.1\t1e-3\t"), "row 9: not"),
    ("an error too large for a double", "RK4.txt",
     replace_row(2, b"2\t75.10000000\t" + b"9" * 400 + b".00000000\t"), "row 2: not"),
    ("an n of thousands of digits", "RK4.txt", replace_row(2, b"1" * 5000 + b"\t75.1\t0.1\t"),
     "row 2: not"),
    ("y with a leading zero", "RK4.txt", with_leading_zeros(1, 1, b"0"), "row 1: not"),
    ("error with leading zeros", "RK4.txt", with_leading_zeros(3, 2, b"00"), "row 3: not"),
    ("row missing from n", "HEUN.txt", lambda content: content.replace(b"\n100\t", b"\n101\t", 1),
     "row 100: n is 101, not 100"),
    ("n with a leading zero", "RK4.txt", replace_row(4, b"04\t75.10000000\t0.10000000\t"),
     "row 4: not"),
    ("no line break after the last row", "RK4.txt", lambda content: content[:-1],
     "cut off: row 226"),
    ("cut off mid-row, as a killed run leaves it", "RK4.txt", lambda content: content[:300],
     "cut off"),
    ("cut at a row boundary", "HEUN.txt", first_rows(3000),
     "ends at row 3000 before the study would have ended it"),
    ("the exact value with an error of 0 before the end", "HEUN.txt",
     replace_row(100, b"100\t%.8f\t0.00000000\t" % sweeps.reference_value()),
     "row 100: y is 75.33896261, where Heun gives 75.35034977"),
    ("CR without LF", "RK4.txt", lambda content: content.replace(b"\t\n", b"\t\r", 1),
     "row 1: ends in a lone CR, not in LF or CR LF"),
    ("CR alone throughout", "RK4.txt", lambda content: content.replace(b"\n", b"\r"),
     "row 1: ends in a lone CR"),
    ("LF and CR LF mixed", "HEUN.txt",
     lambda content: content.replace(b"\n", b"\r\n", 100),
     "row 101: ends in LF where row 1 ends in CR LF; the study writes one or the other"),
    # Tables the study could not have written, though every row reads well.
    ("every y zeroed", "RK4.txt",
     lambda content: re.sub(rb"\t[0-9.]+\t", b"\t0.00000000\t", content),
     "row 1: y is 0.00000000, where RK4 gives 89.83625346"),
    ("one y changed", "HEUN.txt", replace_row(500, b"500\t75.33907582\t0.00045325\t"),
     "row 500: y is 75.33907582, where Heun gives 75.33941576"),
    ("one error changed", "HEUN.txt", replace_row(500, b"500\t75.33941576\t0.00011321\t"),
     "row 500: the error 0.00011321 is not |exact - y| = 0.00045315"),
    ("errors replaced by their square roots", "RK4.txt",
     lambda content: re.sub(rb"\t([0-9.]+)\t\n",
                            lambda m: b"\t%.8f\t\n" % float(m[1]) ** 0.5, content),
     "row 1: the error 3.80753081 is not |exact - y| = 14.49729085"),
]


@pytest.mark.parametrize("table, spoil, message", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_tables_that_are_not_result_tables_are_refused(tables, capsys, table, spoil, message):
    path = tables / table
    path.write_bytes(spoil(path.read_bytes()))
    assert cli.run([str(tables)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith(f"convergence_report: {path}")
    assert message in captured.err
    assert captured.err.count("\n") == 1
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


@pytest.mark.parametrize("table, other, message", [
    ("HEUN.txt", "RK4.txt", "HEUN.txt, row 1: y is 89.83625346, where Heun gives 190.26024158: "
                            "not the HEUN table the study writes"),
    ("RK4.txt", "HEUN.txt", "RK4.txt, row 1: y is 190.26024158, where RK4 gives 89.83625346: "
                            "not the RK4 table the study writes"),
])
def test_a_table_that_holds_the_other_methods_rows_is_refused(
        tables, capsys, table, other, message):
    lines = (tables / other).read_bytes().splitlines(keepends=True)
    (tables / table).write_bytes(b"".join(lines[:226]))  # as many as fit in either
    assert cli.run([str(tables)]) == 1
    assert capsys.readouterr().err == f"convergence_report: {tables / message}\n"


@pytest.mark.parametrize("given, working, where", [
    ("..", "notebooks", ""), (".", "", ""), ("run/../run", "", "run")],
    ids=["parent", "current", "relative"])
def test_a_missing_table_names_its_folder_as_the_path_it_has(
        tmp_path, monkeypatch, given, working, where):
    """From a notebook's folder, ".." says nothing: the advice names the
    folder from the root; the file stays named as it was given."""
    (tmp_path / "notebooks").mkdir()
    (tmp_path / "run").mkdir()
    monkeypatch.chdir(tmp_path / working)
    with pytest.raises(Refusal) as refused:
        table_rules.read_all(given)
    assert str(refused.value) == (
        f"cannot read {Path(given) / 'RK4.txt'}: No such file or directory "
        f"(run convergence_study in {tmp_path / where if where else tmp_path} first)")


def test_a_folder_without_the_tables_says_to_run_the_study_there(tmp_path, capsys):
    assert cli.run([str(tmp_path)]) == 1
    assert capsys.readouterr().err == (
        f"convergence_report: cannot read {tmp_path / 'RK4.txt'}: No such file or directory "
        f"(run convergence_study in {tmp_path} first)\n")
    assert cli.run([str(tmp_path / "nowhere")]) == 1
    assert capsys.readouterr().err == (
        f"convergence_report: cannot read {tmp_path / 'nowhere'}: No such file or directory\n")


@pytest.mark.parametrize("folder", ["empty", "missing"])
def test_missing_tables_are_told_before_numpy_and_matplotlib_load(tmp_path, folder):
    (tmp_path / "empty").mkdir()
    result = subprocess.run([sys.executable, "-X", "importtime", str(SCRIPT),
                             str(tmp_path / folder)], capture_output=True, text=True)
    assert result.returncode == 1
    *imports, message = result.stderr.splitlines()
    assert message.startswith(f"convergence_report: cannot read {tmp_path / folder}")
    assert imports and all(line.startswith("import time:") for line in imports)
    loaded = " ".join(imports)
    assert "convergence_report.tables" in loaded
    assert "numpy" not in loaded and "matplotlib" not in loaded


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs and device files")
@pytest.mark.parametrize("kind, message", [
    ("fifo", "not a regular file"),  # reading it would wait for a writer forever
    ("directory", "not a regular file"),
    ("link to a device", "not a regular file"),  # endless
    ("sparse file just too large", "34966 bytes, more than the 34965 of the largest RK4 table"),
    ("socket", "not a regular file but a socket"),  # which cannot even be opened
])
def test_what_is_not_a_table_file_is_refused_without_reading_it(
        tables, monkeypatch, capsys, kind, message):
    path = tables / "RK4.txt"
    path.unlink()
    if kind == "socket":
        monkeypatch.chdir(tables)  # a socket's path is short
        listening = socket.socket(socket.AF_UNIX)
        listening.bind("RK4.txt")
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "link to a device":
        path.symlink_to("/dev/zero")
    else:
        with open(path, "wb") as table:
            table.truncate((RK4.n_limit - 1) * table_rules.LONGEST_ROW + 1)
    assert cli.run([str(tables)]) == 1
    error = capsys.readouterr().err
    assert str(path) in error and message in error
