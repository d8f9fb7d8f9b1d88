"""Names in messages: taken literally, shown on one line, sending the
terminal no command, and decided on their bytes under any locale."""

import os
import shutil
import subprocess
import sys

import pytest
from conftest import EXPECTED_REPORT, SCRIPT, TABLES, entries, svg_texts

from convergence_report import cli, console


@pytest.mark.parametrize("name", ["<touch PWNED; $tables\nx", "-starts-with-a-dash"])
def test_the_folder_name_is_taken_literally(
        study_tables, tmp_path, monkeypatch, capsys, quick_draw, name):
    folder = tmp_path / name
    folder.mkdir()
    for table in TABLES:
        shutil.copyfile(study_tables / table, folder / table)
    monkeypatch.chdir(tmp_path)
    assert cli.run(["--", name]) == 0
    assert capsys.readouterr().out.startswith(EXPECTED_REPORT)
    assert svg_texts(folder / "convergence.svg")
    assert entries(tmp_path) == [name]


@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there must be text")
def test_a_name_that_is_not_text_stays_on_one_escaped_line(tmp_path, capsys):
    folder = os.fsdecode(os.fsencode(tmp_path) + b"/caf\xe9\nx")
    os.mkdir(folder)
    assert cli.run([folder]) == 1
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
    assert cli.run([os.fsdecode(folder), "-o", picture]) == 0
    last_line = capsys.readouterr().out.splitlines()[-1]
    assert last_line == f"Picture written to {tmp_path}/{shown}/picture\\x0a{shown}.svg"
    os.unlink(folder + b"/RK4.txt")
    assert cli.run([os.fsdecode(folder)]) == 1
    assert capsys.readouterr().err == (
        f"convergence_report: cannot read {tmp_path}/{shown}/RK4.txt: No such file or directory "
        f"(run convergence_study in {tmp_path}/{shown} first)\n")


@pytest.fixture(scope="module")
def latin_1_locale(tmp_path_factory):
    """LOCPATH and LC_ALL for a Latin-1 locale, made with localedef."""
    localedef = shutil.which("localedef")
    if localedef is None or not sys.platform.startswith("linux"):
        pytest.skip("needs glibc's localedef")
    folder = tmp_path_factory.mktemp("locales")
    made = subprocess.run([localedef, "-i", "en_US", "-f", "ISO-8859-1",
                           str(folder / "en_US.ISO-8859-1")], capture_output=True)
    if not (folder / "en_US.ISO-8859-1").is_dir():
        pytest.skip(f"localedef cannot make a Latin-1 locale here: {made.stderr!r}")
    return {"LOCPATH": str(folder), "LC_ALL": "en_US.ISO-8859-1"}


@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there must be text")
@pytest.mark.parametrize("name, shown", [
    (b"bytes\xff", b"bytes\\xff"),
    (b"csi\x9b31m", b"csi\\x9b31m"),
    (b"csi\xc2\x9b31m", b"csi\\xc2\\x9b31m"),
    (b"esc\x1b[31m", b"esc\\x1b[31m"),
    (b"caf\xc3\xa9", b"caf\xc3\xa9"),  # UTF-8 text stays as it is
])
@pytest.mark.parametrize("locale", ["C.UTF-8", "Latin-1"])
def test_the_same_bytes_are_shown_the_same_under_any_locale(
        tmp_path, request, name, shown, locale):
    environment = {**os.environ, "LC_ALL": "C.UTF-8"}
    if locale == "Latin-1":
        environment.update(request.getfixturevalue("latin_1_locale"))
        probe = subprocess.run(
            [sys.executable, "-c", "import sys; print(sys.getfilesystemencoding())"],
            capture_output=True, text=True, env=environment)
        assert probe.stdout.strip() == "iso8859-1"  # the premise: Python runs in Latin-1
    folder = os.fsencode(tmp_path) + b"/" + name
    result = subprocess.run([sys.executable, os.fsencode(SCRIPT), folder], capture_output=True,
                            env=environment)
    assert result.returncode == 1
    assert result.stderr == (b"convergence_report: cannot read " + os.fsencode(tmp_path) + b"/"
                             + shown + b": No such file or directory\n")


def test_escaping_decides_on_bytes():
    assert console.escaped("a\x1b[0m\u009b\u2028b\udcff") == \
        "a\\x1b[0m\\xc2\\x9b\\xe2\\x80\\xa8b\\xff"
