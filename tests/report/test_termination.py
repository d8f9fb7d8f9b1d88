"""Termination signals from the report's first statement on: during its
imports and its work they end it quietly, with the status a shell reports,
and leave nothing; one ignored when it started stays ignored.

Each signal is aimed at a moment of the report's progress: a sitecustomize
module of the test's (found first on PYTHONPATH) holds the report at the
first import of a named module, or the first opening of a named file,
tells the test, and waits to be let go; the test sends the signal while it
is held there."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from conftest import EXPECTED_REPORT, SCRIPT, entries

pytestmark = pytest.mark.skipif(not Path("/proc/self/status").exists(),
                                reason="needs POSIX signals and Linux's /proc")

HOLD = textwrap.dedent("""\
    import os
    import sys

    _moment = os.environ.pop("REPORT_TEST_HOLD_AT", None)
    if _moment:
        _event, _name = _moment.split(":", 1)
        _arrived, _release = map(int, os.environ.pop("REPORT_TEST_HOLD_FDS").split(","))

        def _reached(event, arguments):
            if event != _event:
                return False
            if event == "import":
                return arguments[0] == _name
            path = arguments[0]
            return isinstance(path, (str, bytes, os.PathLike)) and \\
                os.fsdecode(path).endswith(_name)

        def _hold(event, arguments, _held=[]):
            if not _held and _reached(event, arguments):
                _held.append(True)
                os.write(_arrived, b"!")
                os.read(_release, 1)

        sys.addaudithook(_hold)
""")

# The first import after the signals are set up, the reading of the tables,
# the libraries the checks need, and the picture's.
MOMENTS = ["import:convergence_report.cli", "open:HEUN.txt", "import:numpy",
           "import:matplotlib.figure"]


@pytest.fixture(scope="module")
def hold_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hold")
    (folder / "sitecustomize.py").write_text(HOLD)
    return folder


def ignored_signals(pid):
    """The signals the process `pid` ignores, from /proc."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("SigIgn:"):
            mask = int(line.split()[1], 16)
            return {number for number in range(1, 65) if mask >> (number - 1) & 1}
    return set()


def child_of(run):
    """The process that a launcher (unshare --fork) started."""
    children = Path(f"/proc/{run.pid}/task/{run.pid}/children")
    while run.poll() is None:
        with contextlib.suppress(OSError, ValueError, IndexError):  # not started yet
            return int(children.read_text().split()[0])
        time.sleep(0.0002)
    return None


def held_run(tables, hold_folder, moment, number, ignored=False, launcher=()):
    """Starts the report on `tables`, holds it at `moment` (import:MODULE or
    open:FILE), sends it signal `number` there, lets it go, and returns its
    exit status, output and errors."""
    arrived, arrived_end = os.pipe()
    release_end, release = os.pipe()

    def dispositions():
        # Whatever this test runs under, the signal starts as asked.
        signal.signal(number, signal.SIG_IGN if ignored else signal.SIG_DFL)

    environment = {**os.environ, "PYTHONPATH": str(hold_folder), "REPORT_TEST_HOLD_AT": moment,
                   "REPORT_TEST_HOLD_FDS": f"{arrived_end},{release_end}"}
    run = subprocess.Popen([*launcher, sys.executable, str(SCRIPT), str(tables)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                           pass_fds=(arrived_end, release_end), preexec_fn=dispositions)
    os.close(arrived_end)
    os.close(release_end)
    try:
        pid = child_of(run) if launcher else run.pid
        assert os.read(arrived, 1) == b"!", f"the report ended before {moment}"
        assert (number in ignored_signals(pid)) == ignored  # the premise
        os.kill(pid, number)
    finally:
        with contextlib.suppress(OSError):
            os.write(release, b"!")
        out, errors = run.communicate()
        os.close(arrived)
        os.close(release)
    return run.returncode, out, errors


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["int", "term", "hup"])
def test_a_signal_at_any_moment_ends_the_report_quietly(tables, hold_folder, moment, number):
    (tables / "convergence.svg").write_bytes(b"an earlier picture\n")
    assert held_run(tables, hold_folder, moment, number) == (-number, b"", b"")
    assert (tables / "convergence.svg").read_bytes() == b"an earlier picture\n"
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]


@pytest.mark.parametrize("moment", MOMENTS)
def test_as_pid_1_a_signal_at_any_moment_ends_the_report_as_shells_say(
        tables, hold_folder, pid_namespace, moment):
    status = held_run(tables, hold_folder, moment, signal.SIGTERM, launcher=pid_namespace)
    assert status == (128 + signal.SIGTERM, b"", b"")
    assert entries(tables) == ["HEUN.txt", "RK4.txt"]


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM], ids=["int", "term"])
def test_a_signal_ignored_at_the_start_stays_ignored(tables, hold_folder, number):
    status, out, errors = held_run(tables, hold_folder, "import:convergence_report.cli", number,
                                   ignored=True)
    assert (status, errors) == (0, b"")
    assert out.decode().startswith(EXPECTED_REPORT)
