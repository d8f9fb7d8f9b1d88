"""What the report's tests share: the package, imported from the source
tree; a complete run's tables; made-up tables; and the command.

Run through ctest, which passes a folder with a complete run's tables
(STUDY_TABLES), the built program (STUDY_PROGRAM) and the build folder for
the install case (STUDY_BUILD_DIR, CMAKE_COMMAND).
"""

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent.parent
SCRIPT = SOURCE / "report" / "convergence_report.py"
sys.path.insert(0, str(SCRIPT.parent))

from convergence_report import sweeps  # noqa: E402
from convergence_report.tables import TOLERANCE  # noqa: E402

TABLES = ("RK4.txt", "HEUN.txt")
EARLIER = b"an earlier picture\n"

EXPECTED_REPORT = """\
RK4 observed order 4.00000 +/- 0.00004, error constant 0.10074 +/- 0.00002
HEUN observed order 2.0000001 +/- 0.0000007, error constant 7.07122 +/- 0.00004
  error = constant h^order (1 + a h + ...) fitted to every row from n = 10
  with error >= 1e-7: RK4 n = 10 to 126, HEUN n = 10 to 9999
  with as many corrections as the rows support: RK4 3, HEUN 3
RK4 y(4) from its values alone 75.3389626091585 +/- 0.0000000000005
HEUN y(4) from its values alone 75.3389626091588 +/- 0.0000000000007
  fitted as y(4) + C h^p (1 + a h + ...) to every row from n = 10, without
  the closed form 75.3389626091586, which both hold
RK4 reaches an error below 1e-5 at n = 41: 164 slope evaluations
HEUN reaches an error below 1e-5 at n = 3364: 6728 slope evaluations

RK4 convergence to n = 80 (at n = 160 the error is below 1e-7)
                                     from n/2 to n
     n           h        error     ratio   order
    10  0.40000000   2.6105e-03
    20  0.20000000   1.6256e-04    16.059   4.005
    40  0.10000000   1.0123e-05    16.059   4.005
    80  0.05000000   6.3123e-07    16.037   4.003

HEUN convergence to n = 5120 (n = 10240 is past the study's bound, n < 10000)
                                     from n/2 to n
     n           h        error     ratio   order
    10  0.40000000   1.2003e+00
    20  0.20000000   2.9177e-01     4.114   2.040
    40  0.10000000   7.1846e-02     4.061   2.022
    80  0.05000000   1.7821e-02     4.032   2.011
   160  0.02500000   4.4374e-03     4.016   2.006
   320  0.01250000   1.1071e-03     4.008   2.003
   640  0.00625000   2.7650e-04     4.004   2.001
  1280  0.00312500   6.9090e-05     4.002   2.001
  2560  0.00156250   1.7268e-05     4.001   2.000
  5120  0.00078125   4.3165e-06     4.000   2.000
"""


# Made-up tables ------------------------------------------------------------

def table_bytes(errors):
    """Rows n = 1, 2, 3, ... as the study prints them, y = exact + error: a
    table the report's whole-table rules and analysis can read, though no
    method wrote it."""
    exact = sweeps.reference_value()
    return b"".join(b"%d\t%.8f\t%.8f\t\n" % (n, exact + error, abs(error))
                    for n, error in enumerate(errors, 1))


def sweep(method, error_at):
    """Errors as the study's sweep leaves them: until the first below 1e-8,
    or up to the method's bound."""
    errors = []
    for n in range(1, method.n_limit):
        errors.append(error_at(n))
        if errors[-1] < TOLERANCE:
            break
    return errors


def ending(*last_errors, rows=300):
    """A table that falls from 1e-3 and ends in `last_errors`."""
    falling = [1e-3 * (1 - n / rows) + 1e-7 for n in range(rows - len(last_errors))]
    return falling + list(last_errors)


# Real tables ---------------------------------------------------------------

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


def copy_tables(study_tables, folder):
    for table in TABLES:
        shutil.copyfile(study_tables / table, os.path.join(folder, table))


@pytest.fixture
def tables(study_tables, tmp_path):
    """A folder of this test's own with a copy of the complete tables."""
    folder = tmp_path / "tables"
    folder.mkdir()
    copy_tables(study_tables, folder)
    return folder


@pytest.fixture
def quick_draw(monkeypatch):
    """A stand-in for drawing, where the test is about writing a picture."""
    from convergence_report import picture  # matplotlib: only where it is needed

    def draw(results, output, picture_format):
        output.write(b"<svg xmlns='http://www.w3.org/2000/svg'>" + b" " * 65536 + b"</svg>\n")

    monkeypatch.setattr(picture, "draw", draw)


def svg_texts(path):
    root = ElementTree.parse(path).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    return " ".join("".join(element.itertext()) for element in root.iter())


def entries(folder):
    return sorted(os.listdir(folder))


# The command ---------------------------------------------------------------

def command(*arguments, python=sys.executable, **options):
    return subprocess.run([python, str(SCRIPT), *arguments], capture_output=True, text=True,
                          errors="backslashreplace", **options)


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


@pytest.fixture
def pid_namespace():
    """The command that starts a program as PID 1 of a new PID namespace, as
    in a container without an init (needs root on Linux)."""
    unshare = shutil.which("unshare")
    if not is_root() or unshare is None or \
            subprocess.run([unshare, "--pid", "--fork", "true"]).returncode != 0:
        pytest.skip("no PID namespace can be made here (needs root and unshare)")
    return [unshare, "--pid", "--fork"]
