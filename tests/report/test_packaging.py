"""The report as pip installs it, offline, into a virtual environment that
takes numpy and matplotlib from the system: from its folder, and from the
wheel the build makes."""

import os
import shutil
import subprocess
import sys

import pytest
from conftest import EXPECTED_REPORT, SOURCE

VERSION = (SOURCE / "VERSION").read_text().strip()


@pytest.fixture
def environment(tmp_path):
    """A new virtual environment with the system's packages, and its bin/."""
    folder = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no virtual environment with pip here (Debian: python3-venv): "
                    f"{made.stderr.strip()}")
    return folder / "bin"


def the_package_folder(tmp_path):
    """A copy of report/ as pip takes it: building writes beside it."""
    copy = tmp_path / "report"
    shutil.copytree(SOURCE / "report", copy, ignore=shutil.ignore_patterns("__pycache__"))
    return copy


def the_wheel(tmp_path):
    """The wheel, made as the build's `wheel` target makes it."""
    made = subprocess.run([os.environ.get("CMAKE_COMMAND", "cmake"), f"-DPYTHON={sys.executable}",
                           f"-DSOURCE={SOURCE / 'report'}", f"-DOUTPUT={tmp_path}",
                           "-P", str(SOURCE / "cmake" / "wheel.cmake")],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    wheel = tmp_path / f"convergence_report-{VERSION}-py3-none-any.whl"
    assert wheel.is_file(), made.stdout
    return wheel


@pytest.mark.parametrize("source", [the_package_folder, the_wheel], ids=["folder", "wheel"])
def test_pip_installs_the_package_and_its_command(environment, tables, tmp_path, source):
    installed = subprocess.run(
        [environment / "python", "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--disable-pip-version-check", "--no-input", "-q", str(source(tmp_path))],
        capture_output=True, text=True, cwd=tmp_path)
    assert installed.returncode == 0, installed.stderr
    imported = subprocess.run(
        [environment / "python", "-c",
         "import convergence_report as c; print(c.__version__); print(c.__file__)"],
        capture_output=True, text=True, cwd=tmp_path, env={**os.environ, "PYTHONPATH": ""})
    version, location = imported.stdout.splitlines()
    assert version == VERSION
    assert location.startswith(str(environment.parent / "lib"))
    command = environment / "convergence_report"
    answer = subprocess.run([command, "--version"], capture_output=True, text=True)
    assert answer.stdout == f"convergence_report {VERSION}\n"
    report = subprocess.run([command, str(tables)], capture_output=True, text=True, cwd=tmp_path)
    assert (report.returncode, report.stderr) == (0, "")
    assert report.stdout == EXPECTED_REPORT + f"\nPicture written to {tables / 'convergence.svg'}\n"


def test_the_wheel_carries_the_license_and_the_oldest_python_tested(tmp_path):
    """MIT asks for the notice in every copy; pip is told not to install
    the report on a Python older than the tests run on."""
    import zipfile

    with zipfile.ZipFile(the_wheel(tmp_path)) as wheel:
        info = f"convergence_report-{VERSION}.dist-info"
        names = wheel.namelist()
        license_text = next(wheel.read(name) for name in names
                            if name.startswith(info) and name.endswith("/LICENSE"))
        metadata = wheel.read(f"{info}/METADATA").decode()
    assert license_text == (SOURCE / "LICENSE").read_bytes()
    assert "Requires-Python: >=3.11\n" in metadata
    assert "License-File: LICENSE\n" in metadata
