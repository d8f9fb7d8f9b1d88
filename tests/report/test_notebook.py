"""The example notebook, run as Jupyter runs it: in a real kernel, from its
own folder, with the package importable and the quick start's tables in the
folder above."""

import json
import re
import shutil
import sys

import pytest
from conftest import SCRIPT, copy_tables

NOTEBOOK = SCRIPT.parent / "example.ipynb"


@pytest.fixture
def executed(study_tables, tmp_path, monkeypatch):
    """The notebook's cells after a run in a kernel of this Python."""
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    pytest.importorskip("pandas")
    # A kernel of the Python under test, and Jupyter's and IPython's files
    # in this test's folder, not the user's.
    kernels = tmp_path / "jupyter" / "kernels" / "under_test"
    kernels.mkdir(parents=True)
    (kernels / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Python under test", "language": "python"}))
    for variable, folder in (("JUPYTER_PATH", "jupyter"), ("JUPYTER_RUNTIME_DIR", "runtime"),
                             ("IPYTHONDIR", "ipython")):
        monkeypatch.setenv(variable, str(tmp_path / folder))
    monkeypatch.setenv("PYTHONPATH", str(SCRIPT.parent))
    monkeypatch.setenv("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    repository = tmp_path / "repository"
    (repository / "report").mkdir(parents=True)
    copy_tables(study_tables, repository)
    shutil.copyfile(NOTEBOOK, repository / "report" / NOTEBOOK.name)
    notebook = nbformat.read(repository / "report" / NOTEBOOK.name, as_version=4)
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="under_test",
                            resources={"metadata": {"path": str(repository / "report")}}
                            ).execute()
    return repository, [output for cell in notebook.cells for output in cell.get("outputs", [])]


def test_the_notebook_is_stored_without_outputs():
    cells = json.loads(NOTEBOOK.read_text())["cells"]
    assert all(cell.get("outputs", []) == [] and cell.get("execution_count") is None
               for cell in cells)


def test_the_notebook_shows_the_results_the_picture_and_a_method_of_your_own(
        executed, study_tables):
    from convergence_report import analysis, formatting

    repository, executed = executed
    assert [output for output in executed if output["output_type"] == "error"] == []
    pages = [output["data"]["text/html"] for output in executed
             if "text/html" in output.get("data", {})]
    for result in analysis.read(study_tables):
        assert any(formatting.plus_minus(analysis.order_text(result)) in page
                   and "<details>" in page for page in pages)
    # The summary and a whole table, as pandas shows them.
    frames = [page for page in pages if 'class="dataframe"' in page]
    assert len(frames) == 2 and "order_uncertainty" in frames[0] and "recomputed_error" in \
        frames[1]
    # The command's picture, and the panels drawn into pyplot's axes.
    assert sum("image/png" in output.get("data", {}) for output in executed) == 2
    printed = "".join(output["text"] for output in executed if output["output_type"] == "stream")
    assert f"Reading the tables in {repository}\n" in printed
    fitted = re.search(r"^Euler: order (\S+) \+/- (\S+), constant", printed, re.MULTILINE)
    assert fitted, printed
    value, uncertainty = map(float, fitted.groups())
    assert abs(value - 1) <= uncertainty < 1e-3


def test_the_notebook_says_at_its_top_which_folder_it_reads_and_how_to_change_it():
    cells = json.loads(NOTEBOOK.read_text())["cells"]
    top, first_code = "".join(cells[0]["source"]), "".join(cells[1]["source"])
    assert "`FOLDER`" in top and "set `FOLDER` to the folder you ran" in top
    assert 'FOLDER = Path("..")' in first_code and "FOLDER.resolve()" in first_code
    assert "".join(cells[2]["source"]) == "rk4, heun = convergence_report.read(FOLDER)"
