"""The convergence report on the tables of a real study run, on tables that
are not result tables, on awkward folder names and on pictures that cannot
be written whole.

Run through ctest, which passes the built program (STUDY_PROGRAM), a folder
with its complete tables (STUDY_TABLES) and the build folder for the install
case (STUDY_BUILD_DIR, CMAKE_COMMAND).
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent
SCRIPT = SOURCE / "report" / "convergence_report.py"
sys.path.insert(0, str(SCRIPT.parent))
import convergence_report  # noqa: E402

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


def report(*arguments, cwd=None, python=sys.executable, **options):
    return subprocess.run(
        [python, str(SCRIPT), *arguments],
        cwd=cwd, capture_output=True, text=True, errors="backslashreplace", **options,
    )


def svg_texts(picture):
    root = ElementTree.parse(picture).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    return " ".join("".join(element.itertext()) for element in root.iter())


def entries(folder):
    return sorted(os.listdir(folder))


def test_real_tables_give_the_orders_the_work_and_the_convergence_tables(tables, tmp_path):
    result = report(str(tables), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == EXPECTED_REPORT
    texts = svg_texts(tables / "convergence.svg")
    for text in (
        "Error against step size", "RK4 (observed order 4.01)", "HEUN (observed order 2.01)",
        "step size h = 4 / n", "slope evaluations", "164", "6730", "slope 4", "slope 2",
    ):
        assert text in texts
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]
    assert entries(tmp_path) == ["tables"]


def test_the_current_folder_is_the_default_and_the_same_tables_the_same_picture(tables):
    first = report(cwd=tables)
    assert first.returncode == 0
    picture = (tables / "convergence.svg").read_bytes()
    second = report(cwd=tables)
    assert (second.returncode, second.stdout) == (0, first.stdout)
    assert (tables / "convergence.svg").read_bytes() == picture


def test_tables_with_crlf_as_the_windows_build_writes_give_the_same_report(tables):
    for table in TABLES:
        path = tables / table
        path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n"))
    result = report(str(tables))
    assert (result.returncode, result.stdout) == (0, EXPECTED_REPORT)


@pytest.mark.parametrize(
    "name, magic",
    [("picture.png", b"\x89PNG\r\n\x1a\n"), ("picture.pdf", b"%PDF-"), ("picture.SVG", b"<?xml")],
)
def test_the_suffix_picks_the_format(tables, name, magic):
    result = report(str(tables), "-o", str(tables / name))
    assert result.returncode == 0
    assert (tables / name).read_bytes().startswith(magic)
    assert not (tables / "convergence.svg").exists()


@pytest.mark.parametrize("arguments", [["-o", "picture.jpg"], ["-o", "picture"], ["a", "b"]])
def test_command_line_errors_exit_2(tables, arguments):
    result = report(*arguments, cwd=tables)
    assert result.returncode == 2
    assert "usage: convergence_report" in result.stderr
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def test_help_names_the_folder_the_picture_and_the_formats():
    result = report("--help")
    assert result.returncode == 0
    for text in ("FOLDER", "PICTURE", "RK4.txt", "HEUN.txt", ".svg", ".png", ".pdf"):
        assert text in result.stdout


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
    ("row without the trailing tab", "RK4.txt", replace_row(5, b"5\t75.8\t0.5"), "row 5:"),
    ("row with an extra column", "HEUN.txt", replace_row(8, b"8\t75.8\t0.5\t7\t"), "row 8:"),
    ("junk after the numbers", "RK4.txt", replace_row(5, b"5abc\t75.8xyz\t0.5QQ\t"), "row 5:"),
    ("not a number", "RK4.txt", replace_row(7, b"7\t75.1\tnot-a-number\t"), "row 7:"),
    ("invalid UTF-8 byte", "HEUN.txt", append(b"\xff"), "row 10000"),
    ("comment line", "RK4.txt", lambda content: b"# a comment\n" + content, "row 1:"),
    ("blank line", "HEUN.txt", replace_row(20, b"20\t75.0\t0.1\t\n"), "row 21:"),
    ("infinite error", "RK4.txt", replace_row(3, b"3\t75.1\tinf\t"), "row 3:"),
    ("negative error", "RK4.txt", replace_row(3, b"3\t75.1\t-0.5\t"), "row 3:"),
    ("exponent notation", "HEUN.txt", replace_row(9, b"9\t75.1\t1e-3\t"), "row 9:"),
    ("error too large for a double", "RK4.txt", replace_row(2, b"2\t75.1\t" + b"9" * 400 + b"\t"),
     "row 2: a number too large for a double"),
    ("y too large for a double", "RK4.txt", replace_row(2, b"2\t-" + b"9" * 400 + b".5\t0.1\t"),
     "row 2: a number too large for a double"),
    ("row missing from n", "HEUN.txt", lambda content: content.replace(b"\n100\t", b"\n101\t", 1),
     "row 100: n is 101, not 100"),
    ("n with a leading zero", "RK4.txt", replace_row(4, b"04\t75.1\t0.1\t"), "row 4:"),
    ("no line break after the last row", "RK4.txt", lambda content: content[:-1], "cut off: row 226"),
    ("cut off mid-row, as a killed run leaves it", "RK4.txt", lambda content: content[:300],
     "cut off"),
    ("CR without LF", "RK4.txt", lambda content: content.replace(b"\t\n", b"\t\r", 1), "row 1:"),
    ("more rows than the study writes", "RK4.txt",
     lambda content: b"".join(b"%d\t75.3\t0.001\t\n" % n for n in range(1, 1001)),
     "row 1000: n is not below the study's bound of 1000"),
    ("too few rows to fit", "RK4.txt", first_rows(12), "fewer than 3 rows"),
]


@pytest.mark.parametrize(
    "table, spoil, message", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS]
)
def test_tables_that_are_not_result_tables_are_refused(tables, capsys, table, spoil, message):
    path = tables / table
    path.write_bytes(spoil(path.read_bytes()))
    assert convergence_report.run([str(tables)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith(f"convergence_report: {path}")
    assert message in captured.err
    assert captured.err.count("\n") == 1
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def test_missing_table_and_missing_folder_are_refused_with_the_reason(tables, tmp_path, capsys):
    (tables / "HEUN.txt").unlink()
    assert convergence_report.run([str(tables)]) == 1
    assert capsys.readouterr().err == (
        f"convergence_report: cannot read {tables / 'HEUN.txt'}: No such file or directory\n"
    )
    assert convergence_report.run([str(tmp_path / "nowhere")]) == 1
    assert "nowhere/RK4.txt: No such file or directory" in capsys.readouterr().err


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs and device files")
@pytest.mark.parametrize("kind", ["fifo", "directory", "link to a device", "huge sparse file"])
def test_what_is_not_a_table_file_is_refused_without_reading_it(tables, capsys, kind):
    path = tables / "RK4.txt"
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)  # reading it would wait for a writer forever
    elif kind == "directory":
        path.mkdir()
    elif kind == "link to a device":
        path.symlink_to("/dev/zero")  # endless
    else:
        with open(path, "wb") as table:
            table.truncate(1 << 40)  # reading it would take hours
    assert convergence_report.run([str(tables)]) == 1
    error = capsys.readouterr().err
    assert error.startswith(f"convergence_report: {path}") or f"cannot read {path}" in error
    assert "not a regular file" in error or "bytes, more than" in error or "Is a directory" in error


@pytest.mark.parametrize(
    "name",
    ["<touch PWNED; echo x", "$tables", "|touch PWNED", "with space", "new\nline", "-starts with a dash"],
)
def test_the_folder_name_is_taken_literally(study_tables, tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    for table in TABLES:
        shutil.copyfile(study_tables / table, folder / table)
    result = report("--", name, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, EXPECTED_REPORT)
    assert svg_texts(folder / "convergence.svg")
    assert entries(tmp_path) == [name]


def test_a_folder_whose_name_is_not_text_is_named_in_the_message(tmp_path):
    if sys.platform == "win32" or sys.platform == "darwin":
        pytest.skip("file names here must be valid text")
    folder = os.fsencode(tmp_path) + b"/caf\xe9"
    os.mkdir(folder)
    result = subprocess.run(
        [sys.executable, str(SCRIPT), folder], capture_output=True
    )
    assert result.returncode == 1
    assert b"Traceback" not in result.stderr
    assert b"caf\\udce9/RK4.txt: No such file or directory" in result.stderr


def test_a_directory_at_the_picture_is_refused_before_drawing(tables):
    (tables / "convergence.svg").mkdir()
    result = report(str(tables))
    assert result.returncode == 1
    assert result.stderr == (
        f"convergence_report: cannot write {tables / 'convergence.svg'}: Is a directory\n"
    )
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
def test_a_link_or_read_only_file_at_the_picture_is_replaced_not_written_through(tables, tmp_path):
    target = tmp_path / "target.svg"
    target.write_text("the link's target\n")
    picture = tables / "convergence.svg"
    picture.symlink_to(target)
    assert report(str(tables)).returncode == 0
    assert not picture.is_symlink()
    assert target.read_text() == "the link's target\n"
    picture.chmod(0o444)
    assert report(str(tables)).returncode == 0
    assert svg_texts(picture)
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


def test_the_console_closed_costs_no_picture_and_is_reported(tables):
    if sys.platform == "win32":
        pytest.skip("needs a POSIX shell to close the console")
    result = subprocess.run(
        ["sh", "-c", 'exec "$0" "$1" "$2" >&-', sys.executable, str(SCRIPT), str(tables)],
        capture_output=True, text=True,
    )
    assert result.returncode == 1
    assert result.stderr.startswith("convergence_report: cannot write the report to standard output")
    assert result.stderr.count("\n") == 1
    assert svg_texts(tables / "convergence.svg")


def test_two_reports_at_once_each_write_their_own_picture(tables):
    earlier = b"an earlier picture\n"
    (tables / "convergence.svg").write_bytes(earlier)
    runs = [
        subprocess.Popen([sys.executable, str(SCRIPT), str(tables)], stdout=subprocess.PIPE)
        for _ in range(2)
    ]
    seen = set()
    while any(run.poll() is None for run in runs):
        # The picture is the earlier one or a complete new one, never a part.
        content = (tables / "convergence.svg").read_bytes()
        seen.add(content == earlier)
        if content != earlier:
            assert content.rstrip().endswith(b"</svg>")
    for run in runs:
        stdout, _ = run.communicate()
        assert (run.returncode, stdout.decode()) == (0, EXPECTED_REPORT)
    assert svg_texts(tables / "convergence.svg")
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]
    assert True in seen


def wait_for_temporary_picture(folder, run):
    """Waits until the run has created its temporary picture and stops the
    run there; returns its name, or None if the run got past it first."""
    while run.poll() is None:
        temporary = [name for name in os.listdir(folder) if name.endswith(".incomplete")]
        if temporary:
            run.send_signal(signal.SIGSTOP)
            if all(os.path.exists(folder / name) for name in temporary):
                return temporary
            run.send_signal(signal.SIGCONT)
            return None
        time.sleep(0.0002)
    return None


@pytest.mark.skipif(not hasattr(signal, "SIGSTOP"), reason="needs POSIX signals")
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT])
def test_a_termination_signal_while_drawing_removes_the_temporary_picture(tables, signal_number):
    earlier = b"an earlier picture\n"
    (tables / "convergence.svg").write_bytes(earlier)
    for _ in range(20):
        run = subprocess.Popen(
            [sys.executable, str(SCRIPT), str(tables)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )
        if wait_for_temporary_picture(tables, run):
            break
        run.wait()
        (tables / "convergence.svg").write_bytes(earlier)
    else:
        pytest.skip("the report never stayed long enough in its picture to be stopped there")
    run.send_signal(signal_number)
    run.send_signal(signal.SIGCONT)
    _, errors = run.communicate()
    assert run.returncode == -signal_number
    assert b"Traceback" not in errors
    assert (tables / "convergence.svg").read_bytes() == earlier
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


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


def fill(folder, leave):
    """Fills the file system of `folder` until about `leave` bytes are free."""
    free = shutil.disk_usage(folder).free
    with open(folder / "filler", "wb") as filler:
        filler.write(b"\0" * max(free - leave, 0))


def test_a_full_disk_leaves_the_earlier_picture_and_no_part(study_tables, small_file_system):
    folder = small_file_system
    for table in TABLES:
        shutil.copyfile(study_tables / table, folder / table)
    earlier = b"an earlier picture\n"
    (folder / "convergence.svg").write_bytes(earlier)
    fill(folder, leave=16 * 1024)
    result = report(str(folder))
    assert result.returncode == 1
    assert result.stderr == (
        f"convergence_report: cannot write {folder / 'convergence.svg'}: No space left on device\n"
    )
    assert (folder / "convergence.svg").read_bytes() == earlier
    assert entries(folder) == ["HEUN.txt", "RK4.txt", "convergence.svg", "filler"]


def test_a_folder_that_cannot_be_written_leaves_the_earlier_picture(tables, small_file_system):
    folder = small_file_system
    earlier = b"an earlier picture\n"
    (folder / "convergence.svg").write_bytes(earlier)
    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
    result = report(str(tables), "-o", str(folder / "convergence.svg"))
    assert result.returncode == 1
    assert result.stderr == (
        f"convergence_report: cannot write {folder / 'convergence.svg'}: Read-only file system\n"
    )
    assert (folder / "convergence.svg").read_bytes() == earlier
    assert entries(folder) == ["convergence.svg"]


def test_a_python_without_numpy_is_named_with_what_to_install(tables):
    # Without its site folders (-S), Python finds no installed package.
    result = subprocess.run(
        [sys.executable, "-S", str(SCRIPT), str(tables)], capture_output=True, text=True
    )
    if "numpy" not in result.stderr and result.returncode == 0:
        pytest.skip("this Python finds numpy even without its site folders")
    assert result.returncode == 1
    assert result.stderr.startswith(f"convergence_report: {sys.executable} cannot import numpy")
    assert "pip install numpy" in result.stderr
    assert result.stderr.count("\n") == 1
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


def test_installed_report_runs_by_its_name(tables, tmp_path):
    build = os.environ.get("STUDY_BUILD_DIR")
    cmake = os.environ.get("CMAKE_COMMAND", "cmake")
    if not build:
        pytest.skip("STUDY_BUILD_DIR does not name the build to install")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    installed = [path for path in (prefix / "bin").iterdir() if path.stem == "convergence_report"]
    assert installed, "convergence_report is not installed"
    if sys.platform == "win32":
        pytest.skip("the installed command file runs under cmd.exe only")
    command = prefix / "bin" / "convergence_report"
    # The interpreter the build found, not whichever python3 is first on PATH.
    assert command.read_text().splitlines()[0] == f"#!{sys.executable}"
    result = subprocess.run([str(command), str(tables)], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == EXPECTED_REPORT
