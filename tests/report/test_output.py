"""Writing the picture whole or not at all: failures of every kind, a file
system without unnamed files, two reports at once, and signals and kills
while it is written, aimed at that moment by the report's progress."""

import contextlib
import errno
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import EARLIER, EXPECTED_REPORT, SCRIPT, copy_tables, entries, is_root, svg_texts

from convergence_report import cli
from convergence_report import picture as drawing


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
    assert cli.run([str(tables), "-o", str(picture)]) == 1
    # A folder that is not there is told before the report, with the way out.
    hint = " (choose another picture with -o)" if case == "folder missing" else ""
    assert capsys.readouterr().err == (f"convergence_report: cannot write {picture}: "
                                       f"{reason}{hint}\n")
    assert [name for name in entries(tables) if "incomplete" in name] == []


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
def test_a_link_or_read_only_file_at_the_picture_is_replaced_not_written_through(
        tables, tmp_path, quick_draw):
    target = tmp_path / "target.svg"
    target.write_bytes(EARLIER)
    picture = tables / "convergence.svg"
    picture.symlink_to(target)
    assert cli.run([str(tables)]) == 0
    assert not picture.is_symlink()
    assert target.read_bytes() == EARLIER
    picture.chmod(0o444)
    assert cli.run([str(tables)]) == 0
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

    monkeypatch.setattr(drawing, "draw", failing_draw)
    assert cli.run([str(tables)]) == 1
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
    assert cli.run([str(tables)]) == status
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
    assert cli.run([str(tables)]) == 0
    expected = ["sync picture", "rename onto convergence.svg"]
    assert events == expected + (["sync folder"] if os.name == "posix" else [])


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
    assert cli.run([str(tables), "-o", str(picture)]) == 1
    # A read-only one takes no new file: told before the report is printed.
    told_first = case == "read-only"
    hint = " (choose another picture with -o)" if told_first else ""
    out, err = capsys.readouterr()
    assert err == f"convergence_report: cannot write {picture}: {reason}{hint}\n"
    assert (out == "") == told_first
    assert picture.read_bytes() == EARLIER
    assert [name for name in entries(folder) if name != "filler"] == ["convergence.svg"]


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
        if flags & os.O_CREAT:
            made.append(os.fspath(path))
        return real_open(path, flags, *rest, **options)

    monkeypatch.setattr(os, "open", open_without_tmpfile)
    assert cli.run([str(tables)]) == 0
    # Eight random hex digits, as the docs say; gone once renamed.
    assert len(made) == 1 and not Path(made[0]).exists()
    assert re.fullmatch(r"\.convergence_report-[0-9a-f]{8}\.incomplete", Path(made[0]).name)
    assert svg_texts(tables / "convergence.svg")
    assert stat.S_IMODE((tables / "convergence.svg").stat().st_mode) == 0o666 & ~current_umask()
    assert entries(tables) == sorted(["HEUN.txt", "RK4.txt", "convergence.svg", *stale])


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed_file", "named_fallback"])
def test_a_taken_temporary_name_is_retried(tables, monkeypatch, quick_draw, unnamed):
    """The first random name is taken (EEXIST, as a stale file or another
    report would make it): the next one is used."""
    real_link, real_open, attempts = os.link, os.open, []

    def taken_once(real):
        def attempt(*arguments, **options):
            attempts.append(arguments[1] if real is real_link else arguments[0])
            if len(attempts) == 1:
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST))
            return real(*arguments, **options)
        return attempt

    if unnamed:
        monkeypatch.setattr(os, "link", taken_once(real_link))
    else:
        def open_without_tmpfile(path, flags, *rest, **options):
            if flags & getattr(os, "O_TMPFILE", 0) == getattr(os, "O_TMPFILE", -1):
                raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
            if flags & os.O_CREAT:
                return taken_open(path, flags, *rest, **options)
            return real_open(path, flags, *rest, **options)

        taken_open = taken_once(real_open)
        monkeypatch.setattr(os, "open", open_without_tmpfile)
    if unnamed and not has_unnamed_files(tables):
        pytest.skip("this file system has no unnamed files")
    assert cli.run([str(tables)]) == 0
    assert len(attempts) == 2 and attempts[0] != attempts[1]
    assert svg_texts(tables / "convergence.svg")
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


@pytest.fixture
def chmod_refusing_folder(tmp_path):
    """A FUSE folder without unnamed files where chmod is refused (bindfs
    --chmod-deny over a folder; needs root, bindfs and /dev/fuse)."""
    bindfs = shutil.which("bindfs")
    if not sys.platform.startswith("linux") or not is_root() or bindfs is None \
            or not os.path.exists("/dev/fuse"):
        pytest.skip("needs root, bindfs and /dev/fuse")
    under, folder = tmp_path / "under", tmp_path / "mounted"
    under.mkdir()
    folder.mkdir()
    if subprocess.run([bindfs, "--chmod-deny", str(under), str(folder)]).returncode != 0:
        pytest.skip("bindfs cannot mount here")
    try:
        yield folder
    finally:
        subprocess.run(["fusermount", "-u", str(folder)], check=False)
        subprocess.run(["umount", "-l", str(folder)], check=False, stderr=subprocess.DEVNULL)


def test_a_folder_that_refuses_chmod_and_unnamed_files_gets_its_picture(
        study_tables, chmod_refusing_folder, capsys):
    folder = chmod_refusing_folder
    copy_tables(study_tables, folder)
    with pytest.raises(PermissionError):
        os.chmod(folder / "RK4.txt", 0o600)  # the premise: chmod is refused here
    assert not has_unnamed_files(folder)
    (folder / "convergence.svg").write_bytes(EARLIER)
    assert cli.run([str(folder)]) == 0
    assert svg_texts(folder / "convergence.svg")
    assert entries(folder) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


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


def default_termination_signals():
    """In the child: SIGINT, SIGTERM and SIGHUP as a shell's foreground job
    has them, whatever this test was started with (a background job of a
    non-interactive shell starts with SIGINT ignored, which the report
    keeps)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def start_report(tables, launcher=()):
    """The report on `tables`, and its process id: that of the launcher's
    child where a launcher starts it."""
    run = subprocess.Popen([*launcher, sys.executable, str(SCRIPT), str(tables)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=default_termination_signals)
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
