"""The convergence report: its analysis on small made-up tables, in-process;
its refusals and failures as tables of cases, mostly in-process too; and a
few runs of the command itself, for the console, the exit status, signals
and the interpreter.

Run through ctest, which passes a folder with a complete run's tables
(STUDY_TABLES), the built program (STUDY_PROGRAM) and the build folder for
the install case (STUDY_BUILD_DIR, CMAKE_COMMAND).
"""

import contextlib
import errno
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent
SCRIPT = SOURCE / "report" / "convergence_report.py"
sys.path.insert(0, str(SCRIPT.parent))
import convergence_report as report  # noqa: E402

RK4, HEUN = report.METHODS
TABLES = ("RK4.txt", "HEUN.txt")

EXPECTED_REPORT = """\
RK4 observed order: 4.01 (fit over n = 10 to 40, doubling)
HEUN observed order: 2.01 (fit over n = 10 to 2560, doubling)
RK4 reaches an error below 1e-5 at n = 41: 164 slope evaluations
HEUN reaches an error below 1e-5 at n = 3365: 6730 slope evaluations

RK4 convergence
     n           h         error     ratio   order
    10   0.4000000    0.00261052
    20   0.2000000    0.00016256    16.059   4.005
    40   0.1000000    0.00001012    16.063   4.006

HEUN convergence
     n           h         error     ratio   order
    10   0.4000000    1.20025068
    20   0.2000000    0.29177451     4.114   2.040
    40   0.1000000    0.07184590     4.061   2.022
    80   0.0500000    0.01782083     4.032   2.011
   160   0.0250000    0.00443742     4.016   2.006
   320   0.0125000    0.00110712     4.008   2.003
   640   0.0062500    0.00027650     4.004   2.001
  1280   0.0031250    0.00006909     4.002   2.001
  2560   0.0015625    0.00001727     4.001   2.000
"""


# Made-up tables -----------------------------------------------------------

def table_bytes(errors, method):
    """Rows n = 1, 2, 3, ... as the study writes them, y = exact + error,
    except that the first rows, which the report checks against the method,
    are the method's own."""
    exact = report.reference_value()
    rows = []
    for n, error in enumerate(errors, 1):
        y = report.solution_at_end(method.step, n) if n <= report.CHECKED_ROWS else exact + error
        rows.append(b"%d\t%.8f\t%.8f\t\n" % (n, y, abs(exact - y)))
    return b"".join(rows)


def sweep(method, error_at):
    """Errors as the study's sweep leaves them: until the first below 1e-8,
    or up to the method's bound."""
    errors = []
    for n in range(1, method.n_limit):
        errors.append(error_at(n))
        if errors[-1] < report.TOLERANCE:
            break
    return errors


def analysed(method, errors):
    path = Path(f"{method.name}.txt")
    return report.analyse(method, report.parse_table(table_bytes(errors, method), path, method),
                          path)


@pytest.mark.parametrize("method", report.METHODS, ids=lambda m: m.name)
@pytest.mark.parametrize("constant", [0.5, 3.0])
def test_errors_c_h_to_the_p_give_order_p(method, constant):
    result = analysed(method, sweep(method, lambda n: constant * (4 / n) ** method.order))
    # Only the 8 printed decimals blur it: at most 0.05% per fitted error.
    assert result.order == pytest.approx(method.order, abs=0.005)
    assert list(result.fit_n) == [n for n in (10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120)
                                  if constant * (4 / n) ** method.order >= 1e-5]


def test_rows_below_1e_5_are_not_fitted():
    # Order 4 down to 1e-5, then a floor that would pull a fit through it flat.
    errors = sweep(RK4, lambda n: max(3.0 * (4 / n) ** 4, 2e-6) if n < 300 else 1e-9)
    result = analysed(RK4, errors)
    assert list(result.fit_n) == [10, 20, 40, 80]
    assert result.fit_error.min() >= 1e-5
    assert result.order == pytest.approx(4, abs=0.005)


@pytest.mark.parametrize("method, error_at, expected", [
    # 3 (4/n)^4 < 1e-5 from n = 94 on; 0.1 (4/n)^2 from n = 401 on.
    (RK4, lambda n: 3.0 * (4 / n) ** 4,
     "RK4 reaches an error below 1e-5 at n = 94: 376 slope evaluations"),
    (HEUN, lambda n: 0.1 * (4 / n) ** 2,
     "HEUN reaches an error below 1e-5 at n = 401: 802 slope evaluations"),
    (RK4, lambda n: (4 / n) ** 4 + 1e-4,
     "RK4 does not reach an error below 1e-5 within its 999 rows"),
])
def test_the_work_line_counts_the_evaluations_or_says_none_reached(method, error_at, expected):
    result = analysed(method, sweep(method, error_at))
    assert report.report_text([result]).splitlines()[1] == expected


@pytest.mark.parametrize("method, error_at, shorter_than_a_decade", [
    # Fitted over n = 10 to 80, under a decade of h (RK4's fit is shorter still).
    (RK4, lambda n: 3.0 * (4 / n) ** 4, True),
    # Fitted over n = 10 to 1280, two decades.
    (HEUN, lambda n: 1.5 * (4 / n) ** 2, False),
])
def test_the_reference_line_spans_a_decade_or_the_fit_and_touches_no_fitted_row(
        method, error_at, shorter_than_a_decade):
    import numpy as np

    result = analysed(method, sweep(method, error_at))
    h, error = report.reference_line(result)
    fit_h = 4 / result.fit_n
    fitted_decades = np.log10(fit_h.max() / fit_h.min())
    assert (fitted_decades < 1) == shorter_than_a_decade
    assert np.log10(h.max() / h.min()) == pytest.approx(max(fitted_decades, 1.0))
    assert h.min() <= fit_h.min() and h.max() >= fit_h.max()
    slope = np.log(error[1] / error[0]) / np.log(h[1] / h[0])
    assert slope == pytest.approx(method.order)
    # At each fitted row's h, the line is well below the row.
    on_line = error[0] * (fit_h / h[0]) ** method.order
    assert (on_line < result.fit_error / 3).all()


def ending(*last_errors, rows=300, method=RK4):
    """A table that falls as order 4 from 1e-3 and ends in `last_errors`."""
    falling = [1e-3 * (1 - n / rows) + 1e-7 for n in range(rows - len(last_errors))]
    return falling + list(last_errors)


# Which tables the study could have written, by where they end.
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
    if message is None:
        assert report.parse_table(table_bytes(errors, method), path, method).size == len(errors)
    else:
        with pytest.raises(report.Refusal) as refusal:
            report.parse_table(table_bytes(errors, method), path, method)
        assert str(refusal.value) == message


# The real tables, in-process ------------------------------------------------

@pytest.fixture(scope="session")
def study_tables(tmp_path_factory):
    """The folder with a complete run's tables: the ones ctest made, or made
    here by running the built program once."""
    made = os.environ.get("STUDY_TABLES")
    if made and all((Path(made) / table).is_file() for table in TABLES):
        return Path(made)
    program = os.environ.get("STUDY_PROGRAM")
    if not program:
        pytest.skip("neither STUDY_TABLES nor STUDY_PROGRAM names the study")
    folder = tmp_path_factory.mktemp("study")
    subprocess.run([program], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    return folder


@pytest.fixture
def tables(study_tables, tmp_path):
    """A folder of this test's own with a copy of the complete tables."""
    folder = tmp_path / "tables"
    folder.mkdir()
    for table in TABLES:
        shutil.copyfile(study_tables / table, folder / table)
    return folder


def svg_texts(picture):
    root = ElementTree.parse(picture).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    return " ".join("".join(element.itertext()) for element in root.iter())


def entries(folder):
    return sorted(os.listdir(folder))


@pytest.fixture
def quick_draw(monkeypatch):
    """A stand-in for drawing, where the test is about writing a picture."""
    def draw(results, output, picture_format):
        output.write(b"<svg xmlns='http://www.w3.org/2000/svg'>" + b" " * 65536 + b"</svg>\n")

    monkeypatch.setattr(report, "draw", draw)


def test_the_same_tables_give_the_same_picture(tables, capsys):
    assert report.run([str(tables)]) == 0
    first = (tables / "convergence.svg").read_bytes()
    assert report.run([str(tables)]) == 0
    assert capsys.readouterr().out.count(EXPECTED_REPORT) == 2
    assert (tables / "convergence.svg").read_bytes() == first


def test_tables_with_crlf_as_the_windows_build_writes_give_the_same_report(tables):
    for table in TABLES:
        path = tables / table
        path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n"))
    results = [report.analyse(m, report.read_table(tables, m), tables) for m in report.METHODS]
    assert report.report_text(results) == EXPECTED_REPORT


@pytest.mark.parametrize("name, magic", [
    ("picture.png", b"\x89PNG\r\n\x1a\n"), ("picture.pdf", b"%PDF-"), (".svg", b"<?xml"),
    ("A" * 251 + ".SVG", b"<?xml"),  # the longest name a folder takes
])
def test_the_suffix_picks_the_format(tables, capsys, name, magic):
    assert report.run([str(tables), "-o", str(tables / name)]) == 0
    assert (tables / name).read_bytes().startswith(magic)
    assert capsys.readouterr().out.endswith(f"\nPicture written to {tables / name}\n")
    assert entries(tables) == sorted(["HEUN.txt", "RK4.txt", name])


@pytest.mark.parametrize("arguments, message", [
    (["-o", "picture.jpg"], "does not end in .svg, .png, .pdf"),
    (["-o", "picture"], "does not end in"),
    (["-o", "x.svg/"], "x.svg/ names a folder, not a picture"),
    (["a", "b"], "unrecognized arguments: b"),
    ([""], "FOLDER is empty"),
    (["-o", ""], "PICTURE is empty"),
    (["--output="], "PICTURE is empty"),
    # argparse's own messages are escaped too: this one would set the title.
    (["--x\x1b]0;title\x07"], "unrecognized arguments: --x\\x1b]0;title\\x07\n"),
    (["--bogus"], "unrecognized arguments: --bogus"),
])
def test_command_line_errors_exit_2(tables, monkeypatch, capsys, arguments, message):
    monkeypatch.chdir(tables)
    with pytest.raises(SystemExit) as exit_:
        report.run(arguments)
    assert exit_.value.code == 2
    errors = capsys.readouterr().err
    assert errors.startswith("usage: convergence_report")
    assert message in errors
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


@pytest.mark.parametrize("option, texts", [
    ("--help", ["FOLDER", "PICTURE", "RK4.txt", "HEUN.txt", ".svg", ".png", ".pdf",
                "standard output cannot take the report"]),
    ("--version", [f"convergence_report {(SOURCE / 'VERSION').read_text().strip()}\n"]),
])
def test_help_and_version(capsys, option, texts):
    with pytest.raises(SystemExit) as exit_:
        report.run([option])
    assert exit_.value.code == 0
    out = capsys.readouterr().out
    if option == "--version":
        assert out == texts[0]
    for text in texts:  # help's lines are wrapped
        assert " ".join(text.split()) in " ".join(out.split())


def append(data):
    return lambda content: content + data


def replace_row(row, text):
    def spoil(content):
        lines = content.split(b"\n")
        lines[row - 1] = text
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
    ("an error printed as 0 before the end", "HEUN.txt",
     replace_row(100, b"100\t%.8f\t0.00000000\t" % report.reference_value()),
     "row 100: the error is below 1e-8"),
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
     "row 500: the error 0.00045325 is not |exact - y| = 0.00011321"),
    ("errors replaced by their square roots", "RK4.txt",
     lambda content: re.sub(rb"\t([0-9.]+)\t\n",
                            lambda m: b"\t%.8f\t\n" % float(m[1]) ** 0.5, content),
     "row 1: the error 3.80753081 is not |exact - y| = 14.49729085"),
    ("too few rows to fit", "RK4.txt",
     lambda _: table_bytes(sweep(RK4, lambda n: 10 ** (-n / 5)), RK4), "fewer than 3 rows"),
]


@pytest.mark.parametrize("table, spoil, message", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_tables_that_are_not_result_tables_are_refused(tables, capsys, table, spoil, message):
    path = tables / table
    path.write_bytes(spoil(path.read_bytes()))
    assert report.run([str(tables)]) == 1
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
    rows = (tables / other).read_bytes().splitlines(keepends=True)
    (tables / table).write_bytes(b"".join(rows[:226]))  # as many as fit in either
    assert report.run([str(tables)]) == 1
    assert capsys.readouterr().err == f"convergence_report: {tables / message}\n"


def test_a_folder_without_the_tables_says_to_run_the_study_there(tmp_path, capsys):
    assert report.run([str(tmp_path)]) == 1
    assert capsys.readouterr().err == (
        f"convergence_report: cannot read {tmp_path / 'RK4.txt'}: No such file or directory "
        f"(run convergence_study in {tmp_path} first)\n")
    assert report.run([str(tmp_path / "nowhere")]) == 1
    assert capsys.readouterr().err.endswith("nowhere/RK4.txt: No such file or directory\n")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs and device files")
@pytest.mark.parametrize("kind, message", [
    ("fifo", "not a regular file"),  # reading it would wait for a writer forever
    ("directory", "not a regular file"),
    ("link to a device", "not a regular file"),  # endless
    ("huge sparse file", "bytes, more than the 34965 of the largest RK4 table"),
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
            table.truncate(1 << 40)  # reading it would take hours
    assert report.run([str(tables)]) == 1
    error = capsys.readouterr().err
    assert str(path) in error and message in error


@pytest.mark.parametrize("name", ["<touch PWNED; $tables\nx", "-starts-with-a-dash"])
def test_the_folder_name_is_taken_literally(
        study_tables, tmp_path, monkeypatch, capsys, quick_draw, name):
    folder = tmp_path / name
    folder.mkdir()
    for table in TABLES:
        shutil.copyfile(study_tables / table, folder / table)
    monkeypatch.chdir(tmp_path)
    assert report.run(["--", name]) == 0
    assert capsys.readouterr().out.startswith(EXPECTED_REPORT)
    assert svg_texts(folder / "convergence.svg")
    assert entries(tmp_path) == [name]


@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there must be text")
def test_a_name_that_is_not_text_stays_on_one_escaped_line(tmp_path, capsys):
    folder = os.fsdecode(os.fsencode(tmp_path) + b"/caf\xe9\nx")
    os.mkdir(folder)
    assert report.run([folder]) == 1
    error = capsys.readouterr().err
    assert error.count("\n") == 1
    assert "caf\\xe9\\x0ax/RK4.txt: No such file or directory" in error


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a deleted current folder")
def test_a_deleted_current_folder_gets_no_advice_that_cannot_work(study_tables, tmp_path):
    folder = tmp_path / "deleted"
    folder.mkdir()
    result = subprocess.run(["bash", "-c", 'cd "$1" && rmdir "$1" && exec "${@:2}"', "-",
                             str(folder), sys.executable, str(SCRIPT)],
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("convergence_report: cannot read RK4.txt: No such file or directory "
                             "(the folder . has been deleted)\n")


# Every name on one line, with what a terminal would obey shown as \xNN of its
# bytes: C0 and DEL, C1 (U+0080-U+009F; U+009B is CSI to some terminals),
# and bytes that are not UTF-8.
@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there must be text")
@pytest.mark.parametrize("name, shown", [
    (b"esc\x1b[31m", "esc\\x1b[31m"),
    (b"csi\xc2\x9b31m", "csi\\xc2\\x9b31m"),
    (b"del\x7fx", "del\\x7fx"),
    (b"bytes\xff\xfe", "bytes\\xff\\xfe"),
    (b"caf\xc3\xa9 \xe2\x82\xac", "caf\u00e9 \u20ac"),  # text stays text
])
def test_names_are_shown_escaped_in_every_message(study_tables, tmp_path, capsys, quick_draw,
                                                  name, shown):
    folder = os.fsencode(tmp_path) + b"/" + name
    os.mkdir(folder)
    for table in TABLES:
        shutil.copyfile(study_tables / table, os.fsdecode(folder + b"/" + table.encode()))
    # As Python hands a program its arguments: bytes that are not UTF-8 as
    # surrogate escapes.
    picture = os.fsdecode(folder + b"/picture\n" + name + b".svg")
    assert report.run([os.fsdecode(folder), "-o", picture]) == 0
    last_line = capsys.readouterr().out.splitlines()[-1]
    assert last_line == f"Picture written to {tmp_path}/{shown}/picture\\x0a{shown}.svg"
    os.unlink(folder + b"/RK4.txt")
    assert report.run([os.fsdecode(folder)]) == 1
    assert capsys.readouterr().err == (
        f"convergence_report: cannot read {tmp_path}/{shown}/RK4.txt: No such file or directory "
        f"(run convergence_study in {tmp_path}/{shown} first)\n")


# Pictures that cannot be written, or not whole --------------------------------

EARLIER = b"an earlier picture\n"


def picture_cases():
    cases = [("directory", "Is a directory"), ("name too long", "File name too long"),
             ("folder missing", "No such file or directory")]
    return pytest.mark.parametrize("case, reason", cases, ids=[case for case, _ in cases])


@picture_cases()
def test_a_picture_that_cannot_be_placed_is_refused_with_the_reason(tables, capsys, case, reason):
    picture = {"directory": tables / "convergence.svg",
               "name too long": tables / ("a" * 300 + ".svg"),
               "folder missing": tables / "missing" / "convergence.svg"}[case]
    if case == "directory":
        picture.mkdir()
    assert report.run([str(tables), "-o", str(picture)]) == 1
    assert capsys.readouterr().err == f"convergence_report: cannot write {picture}: {reason}\n"
    assert [name for name in entries(tables) if "incomplete" in name] == []


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
def test_a_link_or_read_only_file_at_the_picture_is_replaced_not_written_through(
        tables, tmp_path, quick_draw):
    target = tmp_path / "target.svg"
    target.write_bytes(EARLIER)
    picture = tables / "convergence.svg"
    picture.symlink_to(target)
    assert report.run([str(tables)]) == 0
    assert not picture.is_symlink()
    assert target.read_bytes() == EARLIER
    picture.chmod(0o444)
    assert report.run([str(tables)]) == 0
    assert svg_texts(picture)
    assert stat.S_IMODE(picture.stat().st_mode) == 0o666 & ~current_umask()
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


def current_umask():
    umask = os.umask(0)
    os.umask(umask)
    return umask


@pytest.mark.parametrize("failure, message", [
    (MemoryError(), "cannot draw {picture}: out of memory"),
    (OSError(errno.EIO, os.strerror(errno.EIO)), "cannot write {picture}: Input/output error"),
])
def test_a_failure_while_drawing_leaves_the_earlier_picture_and_no_part(
        tables, monkeypatch, capsys, failure, message):
    picture = tables / "convergence.svg"
    picture.write_bytes(EARLIER)

    def failing_draw(results, output, picture_format):
        output.write(b"<svg part")
        raise failure

    monkeypatch.setattr(report, "draw", failing_draw)
    assert report.run([str(tables)]) == 1
    expected = "convergence_report: " + message.format(picture=picture) + "\n"
    assert capsys.readouterr().err == expected
    assert picture.read_bytes() == EARLIER
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


@pytest.mark.skipif(os.name != "posix", reason="folders are synced on POSIX only")
@pytest.mark.parametrize("code, status, message", [
    (errno.EINVAL, 0, ""),  # a file system that cannot sync a folder
    (errno.EIO, 1, "convergence_report: wrote {picture}, but could not sync its folder: "
                   "Input/output error\n"),
])
def test_a_failed_folder_sync_is_told_as_such(
        tables, monkeypatch, capsys, quick_draw, code, status, message):
    real_fsync = os.fsync

    def fsync(descriptor):
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            raise OSError(code, os.strerror(code))
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    picture = tables / "convergence.svg"
    assert report.run([str(tables)]) == status
    assert capsys.readouterr().err == message.format(picture=picture)
    assert svg_texts(picture)  # in place either way


def test_the_picture_is_synced_then_renamed_then_its_folder_synced(
        tables, monkeypatch, quick_draw):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(descriptor):
        events.append("sync folder" if stat.S_ISDIR(os.fstat(descriptor).st_mode)
                      else "sync picture")
        real_fsync(descriptor)

    def replace(source, target):
        events.append(f"rename onto {Path(target).name}")
        real_replace(source, target)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    assert report.run([str(tables)]) == 0
    expected = ["sync picture", "rename onto convergence.svg"]
    assert events == expected + (["sync folder"] if os.name == "posix" else [])


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


@pytest.fixture
def small_file_system(tmp_path):
    """A real file system of 1 MiB, mounted on a folder (needs root)."""
    if not sys.platform.startswith("linux") or not is_root():
        pytest.skip("mounting a tmpfs needs root on Linux")
    folder = tmp_path / "mounted"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "report-test", str(folder)])
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.mark.parametrize("case, reason", [("full", "No space left on device"),
                                          ("read-only", "Read-only file system")])
def test_a_file_system_that_refuses_the_picture_leaves_the_earlier_one(
        tables, small_file_system, capsys, quick_draw, case, reason):
    folder = small_file_system
    picture = folder / "convergence.svg"
    picture.write_bytes(EARLIER)
    if case == "full":
        free = shutil.disk_usage(folder).free
        (folder / "filler").write_bytes(b"\0" * max(free - 16 * 1024, 0))
    else:
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
    assert report.run([str(tables), "-o", str(picture)]) == 1
    assert capsys.readouterr().err == f"convergence_report: cannot write {picture}: {reason}\n"
    assert picture.read_bytes() == EARLIER
    assert [name for name in entries(folder) if name != "filler"] == ["convergence.svg"]


# The command itself ---------------------------------------------------------------

def command(*arguments, python=sys.executable, **options):
    return subprocess.run([python, str(SCRIPT), *arguments], capture_output=True, text=True,
                          errors="backslashreplace", **options)


def test_real_tables_give_the_orders_the_work_the_tables_and_the_picture(tables, tmp_path):
    result = command(str(tables), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    picture = tables / "convergence.svg"
    assert result.stdout == EXPECTED_REPORT + f"\nPicture written to {picture}\n"
    texts = svg_texts(picture)
    for text in ("Error against step size", "RK4, order 4.01", "Heun, order 2.01",
                 "fitted rows", "slopes 4 and 2", "error 1e-5", "8 decimals", "164", "6730"):
        assert text in texts
    assert "HEUN" not in texts
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]
    assert entries(tmp_path) == ["tables"]


def test_the_console_closed_costs_no_picture_and_is_reported(tables):
    if sys.platform == "win32":
        pytest.skip("needs a POSIX shell to close the console")
    result = subprocess.run(
        ["sh", "-c", 'exec "$0" "$1" "$2" >&-', sys.executable, str(SCRIPT), str(tables)],
        capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr == ("convergence_report: cannot write the report to standard output: "
                             "Bad file descriptor\n")
    assert svg_texts(tables / "convergence.svg")


@pytest.mark.skipif(sys.platform == "win32", reason="needs POSIX descriptors")
@pytest.mark.parametrize("arguments, console, status, errors", [
    (["--help"], "reader gone", 1,
     "convergence_report: cannot write to standard output: Broken pipe\n"),
    (["--version"], "full device", 1,
     "convergence_report: cannot write to standard output: No space left on device\n"),
    (["--version"], "closed", 1,
     "convergence_report: cannot write to standard output: Bad file descriptor\n"),
    (["--version"], "file", 0, ""),
    (["--bogus"], "no standard error", 2, None),
], ids=["help_to_a_reader_gone", "version_to_a_full_device", "version_with_output_closed",
        "version", "usage_error_without_standard_error"])
def test_answers_that_cannot_be_written_fail_in_one_line(
        tmp_path, arguments, console, status, errors):
    reader, writer = os.pipe()
    os.close(reader)  # gone before the first write
    stdout = {"reader gone": writer, "full device": open("/dev/full", "wb")}.get(
        console, subprocess.PIPE)
    closing = {"closed": 1, "no standard error": 2}.get(console)
    result = subprocess.run([sys.executable, str(SCRIPT), *arguments], stdout=stdout,
                            stderr=subprocess.PIPE, cwd=tmp_path,
                            preexec_fn=(lambda: os.close(closing)) if closing else None)
    os.close(writer)
    assert result.returncode == status
    if errors is not None:
        assert result.stderr.decode() == errors
    assert os.listdir(tmp_path) == []


def test_warnings_turned_into_errors_end_nothing(tables):
    result = command(str(tables), env={**os.environ, "PYTHONWARNINGS": "error"})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(EXPECTED_REPORT)


# Address-space limits (in KiB) at which, here, Python's own modules, numpy
# and matplotlib cannot load, and the tables cannot be read: whatever was
# loading, the report says it ran out of memory, in one line, and gives no
# advice to install anything.
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs POSIX resource limits")
@pytest.mark.parametrize("kib", [16000, 30000, 40000, 60000, 80000, 84000])
def test_out_of_memory_says_so_and_what_was_loading(tables, kib):
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))

    result = command(str(tables), preexec_fn=limit)
    if result.returncode == 0 and kib > 16000:  # enough on this machine
        assert result.stdout.startswith(EXPECTED_REPORT) and result.stderr == ""
        return
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1
    assert "out of memory" in result.stderr and "install" not in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("value, text", [(4.006, "4.01"), (-0.004, "0.00"), (-0.0, "0.00"),
                                         (0.0, "0.00"), (-0.006, "-0.01"), (2.0, "2.00")])
def test_orders_print_with_two_decimals_and_no_negative_zero(value, text):
    assert report.two_decimals(value) == text


def test_a_file_system_without_unnamed_files_takes_a_named_temporary_picture(
        tables, monkeypatch, capsys, quick_draw):
    # 200 temporary pictures of killed reports: none stands in the way.
    stale = [f".convergence_report-{number:08x}.incomplete" for number in range(200)]
    for name in stale:
        (tables / name).write_bytes(b"left by a killed report")
    real_open, made = os.open, []

    def open_without_tmpfile(path, flags, *rest, **options):
        if flags & getattr(os, "O_TMPFILE", 0) == getattr(os, "O_TMPFILE", -1):
            raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
        return real_open(path, flags, *rest, **options)

    real_mkstemp = tempfile.mkstemp

    def mkstemp(*arguments, **options):
        made.append(real_mkstemp(*arguments, **options))
        return made[-1]

    monkeypatch.setattr(os, "open", open_without_tmpfile)
    monkeypatch.setattr(tempfile, "mkstemp", mkstemp)
    assert report.run([str(tables)]) == 0
    assert len(made) == 1 and not Path(made[0][1]).exists()
    assert svg_texts(tables / "convergence.svg")
    assert entries(tables) == sorted(["HEUN.txt", "RK4.txt", "convergence.svg", *stale])


def test_two_reports_at_once_each_write_their_own_picture(tables):
    (tables / "convergence.svg").write_bytes(EARLIER)
    runs = [subprocess.Popen([sys.executable, str(SCRIPT), str(tables)], stdout=subprocess.PIPE)
            for _ in range(2)]
    seen_new = False
    while any(run.poll() is None for run in runs):
        # The picture is the earlier one or a complete new one, never a part.
        content = (tables / "convergence.svg").read_bytes()
        if content != EARLIER:
            assert content.rstrip().endswith(b"</svg>")
            seen_new = True
        time.sleep(0.002)
    for run in runs:
        stdout, _ = run.communicate()
        assert run.returncode == 0 and stdout.decode().startswith(EXPECTED_REPORT)
    assert seen_new or (tables / "convergence.svg").read_bytes() != EARLIER
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


def stop_at(run, reached, pid=None):
    """Stops the report (SIGSTOP; it is `pid` where a launcher started it)
    once `reached()` holds, and says whether it was stopped there, still
    alive; aimed by the report's progress, not by the clock."""
    while run.poll() is None:
        if reached():
            os.kill(pid or run.pid, signal.SIGSTOP)
            return run.poll() is None and reached()
        time.sleep(0.0002)  # far shorter than the moments aimed at
    return False


def holds_a_temporary_picture(pid, folder):
    """Whether the report writes its picture now: into a file named
    .convergence_report-*.incomplete in `folder`, or, on Linux, into a file
    without a name there that it holds open ("FOLDER/#INODE (deleted)")."""
    if any(name.endswith(".incomplete") for name in os.listdir(folder)):
        return True
    try:
        targets = [os.readlink(entry) for entry in Path(f"/proc/{pid}/fd").iterdir()]
    except OSError:
        return False
    return any(target.startswith(f"{folder}/#") for target in targets)


def start_report(tables, launcher=()):
    """The report on `tables`, and its process id: that of the launcher's
    child where a launcher starts it."""
    run = subprocess.Popen([*launcher, sys.executable, str(SCRIPT), str(tables)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if not launcher:
        return run, run.pid
    children = Path(f"/proc/{run.pid}/task/{run.pid}/children")
    while run.poll() is None:
        with contextlib.suppress(OSError, ValueError, IndexError):  # not started yet
            return run, int(children.read_text().split()[0])
        time.sleep(0.0002)
    return run, None


@pytest.mark.skipif(not hasattr(signal, "SIGSTOP"), reason="needs POSIX signals")
@pytest.mark.parametrize("signals",
                         [[signal.SIGTERM], [signal.SIGINT], [signal.SIGHUP, signal.SIGTERM]],
                         ids=["term", "int", "hup_then_term"])
def test_a_signal_while_the_picture_is_written_ends_the_report_and_leaves_no_part(tables, signals):
    (tables / "convergence.svg").write_bytes(EARLIER)
    run, pid = start_report(tables)
    try:
        assert stop_at(run, lambda: holds_a_temporary_picture(pid, tables)), \
            "the report ended without a temporary picture ever seen"
        for number in signals:
            run.send_signal(number)
    finally:
        run.send_signal(signal.SIGCONT)
        _, errors = run.communicate()
    assert run.returncode in [-number for number in signals]
    assert errors == b""
    assert (tables / "convergence.svg").read_bytes() == EARLIER
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="needs Linux's /proc")
def test_a_kill_while_the_picture_is_written_leaves_no_temporary_file(tables):
    (tables / "convergence.svg").write_bytes(EARLIER)
    run, pid = start_report(tables)
    try:
        assert stop_at(run, lambda: holds_a_temporary_picture(pid, tables)), \
            "the report ended without a temporary picture ever seen"
        run.send_signal(signal.SIGKILL)
    finally:
        run.communicate()
    assert run.returncode == -signal.SIGKILL
    assert (tables / "convergence.svg").read_bytes() == EARLIER
    # Nothing left where the file system has unnamed files; elsewhere the one
    # temporary file, which no later report minds.
    left = [name for name in entries(tables) if name.endswith(".incomplete")]
    assert len(left) == (0 if has_unnamed_files(tables) else 1)


def has_unnamed_files(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except (AttributeError, OSError):
        return False


@pytest.fixture
def pid_namespace():
    """The command that starts a program as PID 1 of a new PID namespace, as
    in a container without an init (needs root on Linux)."""
    unshare = shutil.which("unshare")
    if not is_root() or unshare is None or \
            subprocess.run([unshare, "--pid", "--fork", "true"]).returncode != 0:
        pytest.skip("no PID namespace can be made here (needs root and unshare)")
    return [unshare, "--pid", "--fork"]


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["term", "int", "hup"])
def test_as_pid_1_a_signal_while_the_picture_is_written_ends_the_report_as_shells_say(
        tables, pid_namespace, number):
    (tables / "convergence.svg").write_bytes(EARLIER)
    run, pid = start_report(tables, pid_namespace)
    try:
        assert pid is not None, "unshare ended before it started the report"
        assert stop_at(run, lambda: holds_a_temporary_picture(pid, tables), pid), \
            "the report ended without a temporary picture ever seen"
        assert Path(f"/proc/{pid}/status").read_text().split("NSpid:")[1].split("\n")[0] \
            .split()[-1] == "1"
        os.kill(pid, number)
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGCONT)
        out, errors = run.communicate()
    assert run.returncode == 128 + number
    assert b"Picture written" not in out and errors == b""
    assert (tables / "convergence.svg").read_bytes() == EARLIER
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs Linux's /proc")
@pytest.mark.parametrize("as_pid_1, number, status", [
    (False, signal.SIGINT, -signal.SIGINT),
    (True, signal.SIGTERM, 128 + signal.SIGTERM),
], ids=["sigint", "sigterm_as_pid_1"])
def test_a_signal_while_numpy_is_imported_ends_the_report_quietly(
        tables, request, as_pid_1, number, status):
    run, pid = start_report(tables, request.getfixturevalue("pid_namespace") if as_pid_1 else ())
    maps = Path(f"/proc/{pid}/maps")

    def importing_numpy():
        try:
            return "numpy" in maps.read_text()
        except OSError:
            return False

    try:
        assert pid is not None, "unshare ended before it started the report"
        assert stop_at(run, importing_numpy, pid), "the report ended before numpy was loaded"
        os.kill(pid, number)
    finally:
        if pid is not None:
            os.kill(pid, signal.SIGCONT)
        out, errors = run.communicate()
    assert (run.returncode, out, errors) == (status, b"", b"")
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def test_a_python_without_numpy_is_told_what_to_install(tables):
    # Without its site folders (-S), Python finds no installed package.
    result = subprocess.run([sys.executable, "-S", str(SCRIPT), str(tables)],
                            capture_output=True, text=True)
    if result.returncode == 0:
        pytest.skip("this Python finds numpy even without its site folders")
    assert result.returncode == 1
    assert result.stderr.startswith(f"convergence_report: {sys.executable} cannot import numpy "
                                    "(No module named 'numpy') and matplotlib")
    assert "apt-get install python3-numpy python3-matplotlib," in result.stderr
    assert result.stderr.count("\n") == 1
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def test_a_broken_numpy_is_named_as_numpy_with_its_reason(tables, tmp_path):
    broken = tmp_path / "site" / "numpy"
    broken.mkdir(parents=True)
    # As a numpy built for another Python fails: on an inner module.
    (broken / "__init__.py").write_text("import _multiarray_umath\n")
    result = command(str(tables), env={**os.environ, "PYTHONPATH": str(broken.parent)})
    assert result.returncode == 1
    assert "cannot import numpy (No module named '_multiarray_umath')" in result.stderr
    assert "apt-get install python3-numpy," in result.stderr
    assert "pip install numpy)" in result.stderr
    assert "python3-_multiarray_umath" not in result.stderr
    assert result.stderr.count("\n") == 1


@pytest.mark.parametrize("case, status, message", [
    # matplotlib makes a temporary cache folder of its own and says so: not
    # the report's business.
    ("no writable cache folder", 0, ""),
    ("nor a temporary folder", 1, "convergence_report: matplotlib cannot start: "),
])
def test_matplotlib_without_a_folder_to_write_is_named(tables, tmp_path, case, status, message):
    blocker = tmp_path / "a file"
    blocker.write_text("")
    environment = {**os.environ, "MPLCONFIGDIR": str(blocker / "matplotlib")}
    start = "import sys, runpy, tempfile\n"
    if case == "nor a temporary folder":
        start += f"tempfile.tempdir = {str(blocker / 'tmp')!r}\n"
    start += f"sys.argv = ['convergence_report', {str(tables)!r}]\n"
    start += f"runpy.run_path({str(SCRIPT)!r}, run_name='__main__')\n"
    result = subprocess.run([sys.executable, "-c", start], capture_output=True, text=True,
                            env=environment)
    assert result.returncode == status
    assert result.stderr.startswith(message) and result.stderr.count("\n") == status
    if status:
        assert "MPLCONFIGDIR" in result.stderr
        assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def test_the_installed_report_runs_with_the_interpreter_the_build_found(tmp_path):
    build = os.environ.get("STUDY_BUILD_DIR")
    if not build:
        pytest.skip("STUDY_BUILD_DIR does not name the build to install")
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("CMAKE_COMMAND", "cmake"), "--install", build, "--prefix",
                    str(prefix)], check=True, stdout=subprocess.DEVNULL)
    name = "convergence_report.py" if os.name == "nt" else "convergence_report"
    installed = prefix / "bin" / name
    version = (SOURCE / "VERSION").read_text().strip()
    assert f'\nVERSION = "{version}"\n' in installed.read_text()
    if os.name == "nt":
        return
    # The interpreter the build found, not whichever python3 is first on PATH.
    assert installed.read_text().splitlines()[0] == f"#!{sys.executable}"
    result = subprocess.run([str(installed), "--version"], capture_output=True, text=True,
                            cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, f"convergence_report {version}\n")
