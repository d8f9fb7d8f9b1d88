"""convergence_report fit FILE: any program's table, as files come (CSV,
TSV, whitespace, with or without a header, comments, standard input), its
fit as the library prints it or as JSON, and one line for each fault."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import SCRIPT, copy_tables, is_root

from convergence_report import cli, extrapolate, observed_order

N = np.arange(10, 120)
H = 4 / N
ERRORS = 0.1 * H**4 * (1 + 0.3 * H)
VALUES = 3 + 0.7 * H**2 * (1 + 0.2 * H)


def written(folder, name, text):
    path = folder / name
    path.write_text(text)
    return path


def lines(separator, header=True, comment=True):
    rows = [separator.join(map(repr, (int(n), h, e, v))) for n, h, e, v in zip(N, H, ERRORS,
                                                                               VALUES)]
    head = ["# written by someone's solver"] if comment else []
    return "\n".join(head + ([separator.join(["n", "h", "error", "value"])] if header else [])
                     + rows) + "\n"


def run(capsys, *arguments):
    status = cli.run(["fit", *map(str, arguments)])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("text, columns", [
    (lines(","), ["--h", "h", "--error", "error"]),
    (lines("\t"), ["--n", "n", "--interval", "4", "--error", "error"]),
    (lines("   ", header=False), ["--h", "2", "--error", "3"]),
    (lines(" ", header=False, comment=False), ["--n", "1", "--interval", "4", "--error", "3"]),
    # As a spreadsheet saves it: a byte-order mark and CR LF line ends.
    ("\ufeff" + lines(",", comment=False).replace("\n", "\r\n"),
     ["--n", "n", "--interval", "4", "--error", "error"]),
], ids=["csv", "tsv n and interval", "whitespace by number", "no comment", "spreadsheet csv"])
def test_any_table_of_errors_is_fitted_as_the_library_fits_it(tmp_path, capsys, text, columns):
    path = written(tmp_path, "mine.txt", text)
    status, out, err = run(capsys, path, *columns)
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == f"{path}: {observed_order(H, ERRORS)}"
    assert "  rows fitted: 110, h 0.0336 to 0.4 (3.57 octaves)\n" in out


def test_values_alone_and_json_for_scripts(tmp_path, capsys):
    path = written(tmp_path, "mine.csv", lines(","))
    status, out, _ = run(capsys, path, "--h", "h", "--value", "value", "--json")
    fitted = extrapolate(H, VALUES)
    record = json.loads(out)
    assert status == 0 and record["fit"] == "values" and record["text"] == str(fitted)
    assert (record["limit"], record["limit_uncertainty"]) == (fitted.limit,
                                                              fitted.limit_uncertainty)
    assert record["gci"] is None  # NaN is no JSON


def test_empty_cells_are_missing_rows_left_out_and_said(tmp_path, capsys):
    text = lines(",").replace(f",{ERRORS[5]!r},", ",,")
    status, out, _ = run(capsys, written(tmp_path, "gaps.csv", text), "--h", "h", "--error",
                         "error")
    kept = np.arange(N.size) != 5
    assert status == 0 and f": {observed_order(H[kept], ERRORS[kept])}\n" in out
    assert "  rows missing a cell: 1, left out\n" in out


def test_standard_input_is_read_for_a_dash():
    done = subprocess.run([sys.executable, str(SCRIPT), "fit", "-", "--h", "h", "--error",
                           "error"], input=lines(",").encode(), capture_output=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().startswith(f"standard input: {observed_order(H, ERRORS)}\n")


@pytest.mark.parametrize("text, columns, message", [
    (lines(",").replace(f"{ERRORS[2]!r}", "0.0O1"), ["--h", "h", "--error", "error"],
     "{path}, line 5, column error: '0.0O1' is not a number"),
    (lines(",").replace(f"{ERRORS[2]!r}", "inf"), ["--h", "h", "--error", "error"],
     "{path}, line 5, column error: 'inf' is not a finite number"),
    (lines(","), ["--h", "step", "--error", "error"],
     "{path}: no column 'step' (its columns: n, h, error, value)"),
    (lines(" ", header=False), ["--h", "7", "--error", "3"],
     "{path}: no column '7' (it has 4 columns, numbered from 1)"),
    (lines(",") + "1,2\n", ["--h", "h", "--error", "error"],
     "{path}, line 113: 2 cells where the header has 4"),
    (lines(",").replace(f",{ERRORS[3]!r},", ",-1.0,"), ["--h", "h", "--error", "error"],
     "{path}: every error (column error) must be positive and finite: line 6 has -1.0"),
    (lines(",").replace(f"{H[3]!r},", "-0.1,", 1), ["--h", "h", "--value", "value"],
     "{path}: every step size (column h) must be positive and finite: line 6 has -0.1"),
    (lines(","), ["--h", "h", "--error", "n"], "{path}: the errors grow as h shrinks"),
    ("# nothing yet\n\n", ["--h", "1", "--error", "2"],
     "{path}: no rows (only empty lines and comments)"),
], ids=["bad cell", "infinite cell", "no such column", "no such number", "ragged row",
        "negative error", "negative step size", "errors that grow", "only comments"])
def test_each_fault_is_one_line_naming_the_file_and_where(tmp_path, capsys, text, columns,
                                                          message):
    path = written(tmp_path, "mine.csv", text)
    status, out, err = run(capsys, path, *columns)
    assert (status, out) == (1, "")
    assert err.count("\n") == 1 and err.startswith("convergence_report: "
                                                   + message.format(path=path))


def test_a_file_that_cannot_be_read_is_named_with_the_reason(tmp_path, capsys):
    status, _, err = run(capsys, tmp_path / "absent.csv", "--h", "1", "--error", "2")
    assert status == 1
    assert err == f"convergence_report: cannot read {tmp_path / 'absent.csv'}: No such file or " \
                  "directory\n"
    if is_root():
        return  # root reads what mode 000 forbids; the missing file was the case
    path = written(tmp_path, "locked.csv", lines(","))
    os.chmod(path, 0)
    status, _, err = run(capsys, path, "--h", "h", "--error", "error")
    assert status == 1 and err == f"convergence_report: cannot read {path}: Permission denied\n"


@pytest.mark.parametrize("arguments, message", [
    (["mine.csv", "--error", "2"], "one of the arguments --h --n is required"),
    (["mine.csv", "--h", "1"], "one of the arguments --error --value is required"),
    (["mine.csv", "--h", "1", "--n", "2", "--error", "3"], "not allowed with argument"),
    (["mine.csv", "--n", "1", "--interval", "0", "--error", "3"],
     "argument --interval: 0.0 is not a positive number"),
    ([], "the following arguments are required: FILE"),
])
def test_wrong_fit_command_lines_exit_2(capsys, arguments, message):
    with pytest.raises(SystemExit) as exit_:
        cli.run(["fit", *arguments])
    err = capsys.readouterr().err
    assert exit_.value.code == 2 and err.count("\n") == 1 and message in err
    assert err.startswith("convergence_report fit: ") and err.endswith(" (try --help)\n")


def test_fit_has_its_own_help_and_the_reports_help_names_it(capsys):
    with pytest.raises(SystemExit):
        cli.run(["fit", "--help"])
    out = capsys.readouterr().out
    for shown in ("--h COLUMN", "--n COLUMN", "--interval INTERVAL", "--error COLUMN",
                  "--value COLUMN", "--json", "Exit status:"):
        assert shown in out
    with pytest.raises(SystemExit):
        cli.run(["--help"])
    assert "a folder named fit is reached as ./fit" in capsys.readouterr().out


def test_a_folder_named_fit_is_reached_as_dot_slash_fit(study_tables, tmp_path, monkeypatch,
                                                        capsys, quick_draw):
    (tmp_path / "fit").mkdir()
    copy_tables(study_tables, tmp_path / "fit")
    monkeypatch.chdir(tmp_path)
    assert cli.run(["./fit"]) == 0
    assert "RK4" in capsys.readouterr().out and (tmp_path / "fit" / "convergence.svg").exists()
