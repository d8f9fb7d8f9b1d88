"""The command: its command line, answers, console, exit statuses, and the
interpreter and libraries it runs with."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from conftest import (EXPECTED_REPORT, SCRIPT, SOURCE, command, copy_tables, entries,
                      is_root, svg_texts)

from convergence_report import cli


@pytest.mark.parametrize("arguments, message", [
    (["-o", "picture.jpg"], "does not end in .svg, .png, .pdf"),
    (["-o", "picture"], "does not end in"),
    (["-o", "x.svg/"], "x.svg/ names a folder, not a picture"),
    (["a", "b"], "unrecognized arguments: b"),
    ([""], "FOLDER is empty"),
    (["-o", ""], "PICTURE is empty"),
    (["--output="], "PICTURE is empty"),
    # argparse's own messages are escaped too: this one would set the title.
    (["--x\x1b]0;title\x07"], "unrecognized arguments: --x\\x1b]0;title\\x07 ("),
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--version=1"], "argument --version: ignored explicit argument '1'"),
])
def test_command_line_errors_exit_2(tables, monkeypatch, capsys, arguments, message):
    monkeypatch.chdir(tables)
    with pytest.raises(SystemExit) as exit_:
        cli.run(arguments)
    assert exit_.value.code == 2
    errors = capsys.readouterr().err
    # One line, saying what is wrong and where to look.
    assert errors.count("\n") == 1 and errors.startswith("convergence_report: ")
    assert errors.endswith(" (try --help)\n")
    assert message in errors
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


@pytest.mark.parametrize("arguments, texts", [
    (["--help"], ["FOLDER", "PICTURE", "RK4.txt", "HEUN.txt", ".svg", ".png", ".pdf",
                  "Exit status:", "Full documentation: man convergence_report"]),
    (["--version"], [f"convergence_report {(SOURCE / 'VERSION').read_text().strip()}\n"]),
    # Wherever they stand, as in GNU tools, and before anything wrong.
    (["x", "-h"], ["Exit status:"]),
    (["--bogus", "-o", "a.jpg", "--help"], ["Exit status:"]),
    (["x", "--version"], [f"convergence_report {(SOURCE / 'VERSION').read_text().strip()}\n"]),
    # Even where it would be an option's value.
    (["-o", "--help"], ["Exit status:"]),
], ids=["help", "version", "help_after_folder", "help_after_errors", "version_after_folder",
        "help_as_the_pictures_name"])
def test_help_and_version(capsys, arguments, texts):
    with pytest.raises(SystemExit) as exit_:
        cli.run(arguments)
    assert exit_.value.code == 0
    out = capsys.readouterr().out
    if "--version" in arguments:
        assert out == texts[0]
    else:
        assert out.startswith("usage: convergence_report [-h] [-o PICTURE] [--version] [FOLDER]")
        assert max(map(len, out.splitlines())) <= 80
    for text in texts:  # help's lines are wrapped
        assert " ".join(text.split()) in " ".join(out.split())


def test_real_tables_give_the_orders_the_work_the_tables_and_the_picture(tables, tmp_path):
    result = command(str(tables), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    picture = tables / "convergence.svg"
    assert result.stdout == EXPECTED_REPORT + f"\nPicture written to {picture}\n"
    assert svg_texts(picture)
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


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
    # A reader gone is no error: it ends by SIGPIPE, quietly, as GNU tools do.
    (["--help"], "reader gone", -13, ""),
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


@pytest.mark.skipif(sys.platform == "win32", reason="needs POSIX pipes and signals")
def test_a_reader_gone_ends_it_quietly_by_sigpipe_with_the_picture_written(tables):
    reader, writer = os.pipe()
    os.close(reader)  # as `convergence_report | head -2` leaves it, only sooner
    result = subprocess.run([sys.executable, str(SCRIPT), str(tables)], stdout=writer,
                            stderr=subprocess.PIPE, text=True)
    os.close(writer)
    assert (result.returncode, result.stderr) == (-13, "")
    assert svg_texts(tables / "convergence.svg")


@pytest.mark.parametrize("picture, reason", [
    ("nowhere/convergence.png", "No such file or directory"),
    ("RK4.txt/convergence.png", "Not a directory"),
])
def test_a_picture_without_a_folder_is_refused_before_the_report(
        tables, monkeypatch, capsys, picture, reason):
    monkeypatch.chdir(tables)
    assert cli.run(["-o", picture]) == 1
    assert capsys.readouterr() == ("", f"convergence_report: cannot write {picture}: {reason} "
                                   "(choose another picture with -o)\n")
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


NOBODY = 65534


def unwritable_folder(parent):
    """A folder beside readable tables that the user running the report
    cannot write to, with a copy of the report's program that this user
    can start (the checkout may sit in a folder only its owner may enter),
    and the user id to run it as: as root, nobody, in a folder nobody may
    read but not write; otherwise the caller, in a read-only folder."""
    if is_root():
        probe = subprocess.run([sys.executable, "-c", "pass"], user=NOBODY,
                               capture_output=True, cwd="/")
        if probe.returncode != 0:
            pytest.skip(f"the unprivileged user nobody cannot start {sys.executable} here")
    folder = Path(tempfile.mkdtemp(dir=parent))
    folder.chmod(0o755)  # nobody may read and search it, not write
    shutil.copytree(SCRIPT.parent, folder / "report",
                    ignore=shutil.ignore_patterns("__pycache__", "*.png"))
    (folder / "pictures").mkdir()
    (folder / "pictures").chmod(0o555)
    return folder / "pictures", NOBODY if is_root() else None


def test_a_picture_folder_that_cannot_be_written_is_refused_before_the_report(
        study_tables, tmp_path):
    # In /tmp: nobody cannot reach pytest's own temporary folders, nor,
    # maybe, the checkout.
    pictures, user = unwritable_folder(tempfile.gettempdir())
    try:
        copy_tables(study_tables, pictures.parent)
        script = pictures.parent / "report" / SCRIPT.name
        result = subprocess.run([sys.executable, str(script), str(pictures.parent), "-o",
                                 str(pictures / "convergence.svg")], user=user,
                                capture_output=True, text=True, cwd="/")
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == (f"convergence_report: cannot write {pictures}/convergence.svg: "
                                 "Permission denied (choose another picture with -o)\n")
        assert os.listdir(pictures) == []
    finally:
        shutil.rmtree(pictures.parent)


def test_a_file_given_as_the_folder_is_named_as_not_a_folder(tables, monkeypatch, capsys):
    monkeypatch.chdir(tables)
    assert cli.run(["RK4.txt"]) == 1
    assert capsys.readouterr() == ("", "convergence_report: cannot read tables from RK4.txt: it "
                                   "is a file, not a folder (FOLDER holds RK4.txt and HEUN.txt)\n")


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
    # Naming what it was reading or doing.
    assert result.stderr != "convergence_report: out of memory\n"
    assert "Traceback" not in result.stderr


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


def test_the_benchmark_without_numpy_says_so_in_one_line(tmp_path):
    if subprocess.run([sys.executable, "-S", "-c", "import numpy"],
                      capture_output=True).returncode == 0:
        pytest.skip("this Python finds numpy even without its site folders")
    bench = SOURCE / "bench" / "report_bench.py"
    result = subprocess.run([sys.executable, "-S", str(bench), str(tmp_path / "unused"), "1"],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr == (f"report_bench.py: {sys.executable} cannot import numpy (No module "
                             "named 'numpy'); run it with a Python that has numpy and matplotlib, "
                             "e.g. /usr/bin/python3\n")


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
    package = prefix / ("bin" if os.name == "nt" else "lib/python3/dist-packages")
    version = (SOURCE / "VERSION").read_text().strip()
    assert f'\nVERSION = "{version}"\n' in (package / "convergence_report/__init__.py").read_text()
    if os.name == "nt":
        return
    # The interpreter the build found, not whichever python3 is first on PATH.
    assert installed.read_text().splitlines()[0] == f"#!{sys.executable}"
    result = subprocess.run([str(installed), "--version"], capture_output=True, text=True,
                            cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, f"convergence_report {version}\n")
    # Nothing written beside the installed package by running it.
    assert sorted(path.name for path in (package / "convergence_report").iterdir()) == sorted(
        path.name for path in (SOURCE / "report/convergence_report").glob("*.py"))


def test_a_backend_named_for_other_programs_does_not_matter(tables):
    result = command(str(tables), env={**os.environ, "MPLBACKEND": "bogus"})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(EXPECTED_REPORT)
    assert svg_texts(tables / "convergence.svg")
