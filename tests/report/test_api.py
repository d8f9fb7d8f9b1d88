"""The report as a library, called as a notebook user would: in a fresh
Python with report/ on sys.path."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import SCRIPT, SOURCE, command, copy_tables

MODULES = ["convergence_report", "convergence_report.refusal", "convergence_report.methods",
           "convergence_report.console", "convergence_report.termination",
           "convergence_report.output", "convergence_report.tables", "convergence_report.cli",
           "convergence_report.sweeps", "convergence_report.analysis",
           "convergence_report.picture", "convergence_report.formatting",
           "convergence_report.user_tables", "convergence_report.fit_command"]


def python(code, cwd, quiet=False):
    """Runs `code` in a fresh Python with report/ on sys.path; its last line
    of output, read as JSON. Quiet: nothing on standard error either."""
    start = f"import sys\nsys.path.insert(0, {str(SCRIPT.parent)!r})\n"
    result = subprocess.run([sys.executable, "-c", start + textwrap.dedent(code)],
                            capture_output=True, text=True, cwd=cwd)
    assert result.returncode == 0, result.stderr
    if quiet:
        assert result.stderr == ""
    return json.loads(result.stdout.splitlines()[-1])


def test_read_gives_each_methods_checked_results(tables, tmp_path):
    seen = python(f"""
        import json
        import convergence_report

        rk4, heun = convergence_report.read({str(tables)!r})
        print(json.dumps([[r.method.name, int(r.n[-1]), float(r.y[0]), float(r.error[0]),
                           round(r.order, 4), round(r.error_constant, 4),
                           [int(r.fit_n[0]), int(r.fit_n[-1])], [int(n) for n in r.doubling_n],
                           r.work] for r in (rk4, heun)]))
        """, tmp_path)
    assert seen == [["RK4", 226, 89.83625346, 14.49729085, 4.0, 0.1007, [10, 126],
                     [10, 20, 40, 80], 164],
                    ["HEUN", 9999, 190.26024158, 114.92127897, 2.0, 7.0712, [10, 9999],
                     [10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120], 6728]]


def test_a_refused_table_raises_one_exception_whose_text_is_the_message(tables, tmp_path):
    (tables / "HEUN.txt").write_bytes((tables / "RK4.txt").read_bytes())
    seen = python(f"""
        import json
        import convergence_report

        try:
            convergence_report.read({str(tables)!r})
        except convergence_report.Refusal as refusal:
            print(json.dumps(str(refusal)))
        """, tmp_path)
    assert seen == (f"{tables / 'HEUN.txt'}, row 1: y is 89.83625346, where Heun gives "
                    "190.26024158: not the HEUN table the study writes")


def test_the_library_refuses_what_the_command_refuses_and_figures_of_nothing(tables, tmp_path):
    """read("") is refused as the command refuses an empty FOLDER, not read
    as the current folder; a figure of no result, or of one method twice,
    says why instead of drawing an empty or doubled picture."""
    copy_tables(tables, tmp_path)  # "" must not be taken for this folder
    seen = python("""
        import json
        import convergence_report

        said = []
        rk4, heun = convergence_report.read(".")
        for call in (lambda: convergence_report.read(""), lambda: convergence_report.figure([]),
                     lambda: convergence_report.figure([rk4, heun, rk4])):
            try:
                call()
            except convergence_report.Refusal as refusal:
                said.append(str(refusal))
        print(json.dumps(said))
        """, tmp_path)
    assert seen == ["FOLDER is empty; say . for the current folder",
                    "figure() needs at least one result",
                    "figure() got RK4 twice; give each method's result once"]


def test_figure_gives_a_matplotlib_figure_to_save_or_change(tables, tmp_path):
    seen = python(f"""
        import json
        import convergence_report

        figure = convergence_report.figure(convergence_report.read({str(tables)!r}))
        by_step, by_work = figure.axes
        by_step.set_title("mine")
        figure.savefig("mine.png")
        import matplotlib.figure
        print(json.dumps([isinstance(figure, matplotlib.figure.Figure),
                          by_step.get_title(), by_work.get_xscale()]))
        """, tmp_path)
    assert seen == [True, "mine", "log"]
    assert (tmp_path / "mine.png").read_bytes().startswith(b"\x89PNG")


def test_the_librarys_figure_is_the_commands_picture_byte_for_byte(tables, tmp_path):
    """Whoever saves it, and however matplotlib is set up: the same bytes
    as the command's, in every format, and nothing logged."""
    suffixes = [".png", ".svg", ".pdf"]
    for suffix in suffixes:
        assert command(str(tables), "-o", str(tmp_path / f"command{suffix}")).returncode == 0
    python(f"""
        import convergence_report
        import matplotlib
        matplotlib.rcParams["font.size"] = 20  # a notebook's own settings
        matplotlib.rcParams["svg.fonttype"] = "path"
        matplotlib.rcParams["axes.facecolor"] = "yellow"
        figure = convergence_report.figure(convergence_report.read({str(tables)!r}))
        for suffix in {suffixes!r}:
            figure.savefig("library" + suffix)
        print("null")
        """, tmp_path, quiet=True)
    for suffix in suffixes:
        assert (tmp_path / f"library{suffix}").read_bytes() == \
            (tmp_path / f"command{suffix}").read_bytes(), suffix


@pytest.mark.parametrize("module", MODULES)
def test_each_module_imports_without_side_effects(tmp_path, module):
    seen = python(f"""
        import json, os, signal, sys
        handlers = [signal.getsignal(n) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
        environment = dict(os.environ)
        import {module}
        print(json.dumps([
            handlers == [signal.getsignal(n) for n in (signal.SIGINT, signal.SIGTERM,
                                                       signal.SIGHUP)],
            environment == dict(os.environ), os.listdir("."),
            "numpy" in sys.modules, "matplotlib" in sys.modules]))
        """, tmp_path)
    numpy, matplotlib = module.endswith(("sweeps", "analysis", "picture")), \
        module.endswith("picture")
    assert seen == [True, True, [], numpy, matplotlib]


@pytest.mark.parametrize("installed", [True, False], ids=["installed", "from_source"])
def test_the_docs_example_runs_as_written(study_tables, tmp_path, installed):
    """The examples in docs/library.md, run as written, one after another,
    where the study ran: with the package where Python looks (as
    installed), or from a folder laid out as the repository is, with the
    from-source line first."""
    library = (SOURCE / "docs" / "library.md").read_text()
    example = "".join(block.split("```", 1)[0] for block in library.split("```python\n")[1:])
    environment = dict(os.environ, MPLBACKEND="Agg")
    if installed:
        environment["PYTHONPATH"] = str(SCRIPT.parent)
    else:
        from_source = library.split("Without installing, from the repository folder: put\n", 1)[1]
        example = from_source.split("`", 2)[1] + "\n" + example
        (tmp_path / "report").symlink_to(SOURCE / "report")
    copy_tables(study_tables, tmp_path)
    result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                            cwd=tmp_path, env=environment)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[:2] == [
        "<Convergence RK4: 226 rows, observed order 4.00000 +/- 0.00004, work to 1e-5 164>",
        "3364 6728"]
    assert (tmp_path / "convergence.png").read_bytes().startswith(b"\x89PNG")


def test_the_readmes_notebook_lines_run_as_written_in_ipython(study_tables, tmp_path):
    """The README's "In a notebook" lines, each a cell, run from a notebook's
    folder beside the one the study ran in, with the package installed, in
    IPython as a notebook runs them: the last line of each cell shown
    through IPython's display machinery."""
    pytest.importorskip("IPython")
    pytest.importorskip("pandas")
    readme = (SOURCE / "README.md").read_text()
    lines = readme.split("## In a notebook", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    for folder in ("run", "notebooks"):
        (tmp_path / folder).mkdir()
    copy_tables(study_tables, tmp_path / "run")
    code = f"""
        import json, os
        from IPython.core.interactiveshell import InteractiveShell
        os.chdir({str(tmp_path / "notebooks")!r})
        shell = InteractiveShell.instance()
        shown = []
        for cell in {lines.strip().split(chr(10))!r}:
            result = shell.run_cell(cell.split("#")[0], store_history=False)
            result.raise_error()
            if result.result is not None:
                shown.append(sorted(shell.display_formatter.format(result.result)[0]))
        print(json.dumps(shown))
        """
    seen = python(code, tmp_path)
    assert seen == [["text/html", "text/plain"]] * 2 + [["image/png", "text/plain"]]


def test_results_and_refusals_are_what_a_notebook_user_expects(tables, tmp_path):
    lines = (tables / "HEUN.txt").read_bytes().splitlines(keepends=True)
    lines[9] = lines[10].replace(b"11\t", b"10\t", 1)  # row 11's numbers as row 10's
    (tables / "HEUN.txt").write_bytes(b"".join(lines))
    (tmp_path / "empty").mkdir()
    seen = python(f"""
        import json
        import shutil
        import convergence_report

        refusals = []
        for folder in ({str(tables)!r}, "empty"):
            try:
                convergence_report.read(folder)
            except convergence_report.Refusal as refusal:
                refusals.append([str(refusal.path), refusal.row])
        shutil.copyfile({str(tables / "RK4.txt")!r}, "empty/RK4.txt")
        try:
            convergence_report.read("empty")
        except convergence_report.Refusal as refusal:
            refusals.append([str(refusal.path), refusal.row])
        print(json.dumps([convergence_report.__version__, refusals]))
        """, tmp_path)
    version = (SOURCE / "VERSION").read_text().strip()
    assert seen == [version, [[str(tables / "HEUN.txt"), 10], ["empty/RK4.txt", None],
                              ["empty/HEUN.txt", None]]]


ARRAYS = ["n", "y", "error", "recomputed_y", "recomputed_error", "doubling_n", "doubling_error",
          "fit_n", "fit_error", "local_order"]


def test_a_result_is_short_to_show_integer_where_counted_and_read_only(study_tables, tmp_path):
    seen = python(f"""
        import json
        import convergence_report

        import copy
        import pickle

        rk4, heun = convergence_report.read({str(study_tables)!r})
        copies = [rk4, copy.deepcopy(rk4), copy.copy(rk4), pickle.loads(pickle.dumps(rk4))]
        arrays = [getattr(result, name) for result in copies for name in {ARRAYS!r}]
        refused = []
        for array in arrays:
            try:
                array.flags.writeable = True  # as a user who wants to change one might
                array[0] = 999
            except ValueError:
                refused.append(True)
            else:
                refused.append(False)
        print(json.dumps([repr(rk4), repr(heun), isinstance(rk4, convergence_report.Convergence),
                          rk4.n.dtype.kind, rk4.fit_n.dtype.kind, rk4.doubling_n.dtype.kind,
                          [array.flags.writeable for array in arrays], refused,
                          type(heun.first_resolved_n).__name__,
                          all(other == rk4 for other in copies)]))
        """, tmp_path)
    assert seen == ["<Convergence RK4: 226 rows, observed order 4.00000 +/- 0.00004, work to "
                    "1e-5 164>",
                    "<Convergence HEUN: 9999 rows, observed order 2.0000001 +/- 0.0000007, work "
                    "to 1e-5 6728>",
                    True, "i", "i", "i", [False] * 4 * len(ARRAYS), [True] * 4 * len(ARRAYS),
                    "int", True]


def test_results_compare_by_value(tables, study_tables, tmp_path):
    """Two reads of the same tables are equal; a table that still reads,
    though one printed value differs, is not. (Heun's error at n = 9495 lies
    within the room of a rounding boundary: one unit down, it is still a
    table the study could have written.)"""
    lines = (tables / "HEUN.txt").read_bytes().splitlines(keepends=True)
    n, y, error, end = lines[9494].split(b"\t")
    lines[9494] = b"\t".join([n, y, b"%.8f" % (float(error) - 1e-8), end])
    (tables / "HEUN.txt").write_bytes(b"".join(lines))
    seen = python(f"""
        import json
        import convergence_report

        rk4, heun = convergence_report.read({str(study_tables)!r})
        again = convergence_report.read({str(study_tables)!r})
        moved = convergence_report.read({str(tables)!r})
        print(json.dumps([rk4 == again[0], heun == again[1], hash(heun) == hash(again[1]),
                          [rk4, heun] == again, rk4 == heun, rk4 == moved[0],
                          heun == moved[1], heun != moved[1], rk4 == "RK4"]))
        """, tmp_path)
    assert seen == [True, True, True, True, False, True, False, True, False]


@pytest.mark.parametrize("blocked, call, named", [
    ("numpy", "convergence_report.read(FOLDER)", "numpy"),
    ("numpy", "convergence_report.figure([])", "numpy"),
    ("matplotlib", "convergence_report.figure(convergence_report.read(FOLDER))", "matplotlib"),
    ("matplotlib", "convergence_report.plot(convergence_report.read(FOLDER))", "matplotlib"),
    ("pandas", "convergence_report.summary(convergence_report.read(FOLDER))", "pandas"),
    ("pandas", "convergence_report.read(FOLDER)[0].to_frame()", "pandas"),
])
def test_a_python_without_numpy_matplotlib_or_pandas_is_refused_with_advice(
        study_tables, tmp_path, blocked, call, named):
    """As under a Python that lacks the package: an import of it fails."""
    seen = python(f"""
        import json
        import sys
        sys.modules[{blocked!r}] = None  # import {blocked} now raises ImportError
        import convergence_report

        FOLDER = {str(study_tables)!r}
        try:
            {call}
        except convergence_report.Refusal as refusal:
            print(json.dumps(str(refusal)))
        """, tmp_path)
    assert seen.startswith(f"{sys.executable} cannot import {named} (")
    assert seen.endswith(f"; install it for that interpreter (Debian: apt-get install "
                         f"python3-{named}, for /usr/bin/python3; elsewhere: {sys.executable} "
                         f"-m pip install {named}) or run the report with a Python that has it")


@pytest.mark.parametrize("raised, said", [
    # What Python raised once under a 30,000 KiB limit: an allocation in the
    # import machinery that failed without its MemoryError.
    ("SystemError('<function _handle_fromlist at 0x7f0> returned NULL without setting an "
     "exception')", "out of memory while loading numpy"),
    ("MemoryError()", "out of memory while loading numpy"),
    # Any other SystemError is not taken for want of memory.
    ("SystemError('bad argument')", "numpy cannot start: bad argument"),
])
def test_an_import_that_fails_for_want_of_memory_says_so(study_tables, tmp_path, raised, said):
    seen = python(f"""
        import json
        import sys

        class Failing:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise {raised}

        sys.meta_path.insert(0, Failing())
        import convergence_report

        try:
            convergence_report.read({str(study_tables)!r})
        except convergence_report.Refusal as refusal:
            print(json.dumps(str(refusal)))
        """, tmp_path)
    assert seen == said


# In a notebook -----------------------------------------------------------

def test_in_a_notebook_results_show_as_tables_and_the_figure_as_its_picture(tables):
    """What IPython's display machinery finds on each object: HTML for
    results and fits, PNG for the figure; str() and repr() stay one line."""
    import convergence_report
    from convergence_report import analysis, formatting

    formatter = pytest.importorskip("IPython.core.formatters").DisplayFormatter()
    rk4, heun = convergence_report.read(tables)
    law = convergence_report.observed_order(4 / heun.fit_n, heun.fit_error)
    for shown, figures in ((rk4, [analysis.order_text(rk4), analysis.constant_text(rk4)]),
                           (heun, [analysis.order_text(heun), analysis.constant_text(heun)]),
                           (law, [formatting.rounded(law.order, law.uncertainty)])):
        page = formatter.format(shown)[0]["text/html"]
        assert page.startswith(("<table>", "<div><table>")) and page.endswith(
            ("</table>", "</details></div>"))
        for figure in figures:
            assert formatting.plus_minus(figure) in page
        assert "\n" not in repr(shown) and "\n" not in str(shown)
    assert "<td style='text-align:left'>164 slope evaluations (n = 41)</td>" in \
        formatter.format(rk4)[0]["text/html"]
    shown = formatter.format(convergence_report.figure([rk4, heun]))[0]
    assert shown["image/png"].startswith(b"\x89PNG\r\n\x1a\n")
    assert "\n" not in shown["text/plain"]


def html_rows(page):
    """The texts of each row of the last table in `page`."""
    import re

    body = page.rsplit("<tbody>", 1)[1]
    return [re.findall(r"<td[^>]*>(.*?)</td>", row) for row in body.split("</tr>")[:-1]]


def test_a_results_page_holds_its_convergence_table_as_the_command_prints_it(tables):
    from html import escape

    import convergence_report
    from convergence_report import analysis

    for result in convergence_report.read(tables):
        page = result._repr_html_()
        title = analysis.convergence_title(result)
        assert f"<details><summary>{escape(title)}</summary>" in page
        printed = analysis.report_text([result]).split(title + "\n", 1)[1].splitlines()[2:]
        assert html_rows(page) == [(line.split() + ["", ""])[:5] for line in printed]
        assert len(printed) == result.doubling_n.size
    assert "117: n = 10 to 126, h 0.0317 to 0.4 (3.65 octaves)" in rk4_page(tables)


def rk4_page(tables):
    import convergence_report

    return convergence_report.read(tables)[0]._repr_html_()


def test_a_fits_repr_is_one_rounded_line_that_reads_well_in_a_list(tables):
    import convergence_report

    heun = convergence_report.read(tables)[1]
    law = convergence_report.observed_order(4 / heun.fit_n[:100], heun.fit_error[:100])
    assert repr([law]) == (f"[<ObservedOrder {law}: 100 rows, h 0.0367 to 0.4 (3.44 octaves), "
                           f"{law.corrections} corrections>]")
    assert str(law) == "order 2.0000000 +/- 0.0000003, constant 7.071222 +/- 0.000004"
    assert (law.smallest_h, law.largest_h, law.rows) == (4 / 109, 0.4, 100)
    page = law._repr_html_()
    assert "100, h 0.0367 to 0.4 (3.44 octaves)" in page and "C h^p (1 + a h" in page


def test_dir_lists_the_public_names_not_the_modules():
    import convergence_report

    assert dir(convergence_report) == sorted(convergence_report.__all__)
    assert {"Convergence", "ObservedOrder", "plot", "summary", "read"} <= set(
        dir(convergence_report))
    assert not {"analysis", "tables", "sweeps", "libraries"} & set(dir(convergence_report))
    for name in convergence_report.__all__:
        assert getattr(convergence_report, name) is not None


def test_to_frame_holds_every_row_of_the_result(tables):
    import numpy as np

    import convergence_report

    pytest.importorskip("pandas")
    for result in convergence_report.read(tables):
        frame = result.to_frame()
        assert list(frame.columns) == ["h", "y", "error", "recomputed_y", "recomputed_error",
                                       "ratio", "order", "fitted"]
        assert frame.index.name == "n" and np.array_equal(frame.index, result.n)
        for column in ("y", "error", "recomputed_y", "recomputed_error"):
            assert np.array_equal(frame[column].to_numpy(), getattr(result, column))
        assert np.array_equal(frame.index[frame["fitted"]], result.fit_n)
        # The ratio and order of the pairs (n/2, n): the command's table's.
        doubling = frame.loc[result.doubling_n[1:]]
        assert np.array_equal(doubling["order"].to_numpy(), result.local_order)
        assert frame["ratio"].isna().sum() == (result.n.size + 1) // 2
        assert frame.loc[2, "ratio"] == result.recomputed_error[0] / result.recomputed_error[1]


def test_summary_gives_one_row_per_method_with_the_results_figures(tables):
    import convergence_report

    pytest.importorskip("pandas")
    results = convergence_report.read(tables)
    table = convergence_report.summary(results)
    assert list(table.index) == ["RK4", "HEUN"]
    for result in results:
        row = table.loc[result.method.name]
        assert (row["order"], row["order_uncertainty"], row["error_constant"],
                row["error_constant_uncertainty"]) == (
            result.order, result.order_uncertainty, result.error_constant,
            result.error_constant_uncertainty)
        assert (row["rows_fitted"], row["first_fitted_n"], row["last_fitted_n"]) == (
            result.fit_n.size, result.fit_n[0], result.fit_n[-1])
        assert (row["largest_h"], row["smallest_h"]) == (4 / result.fit_n[0],
                                                         4 / result.fit_n[-1])
        assert (row["first_resolved_n"], row["work"]) == (result.first_resolved_n,
                                                          result.work)
    with pytest.raises(TypeError, match=r"^summary\(\) takes a list of results"):
        convergence_report.summary(results[0])


def test_plot_draws_both_panels_into_the_callers_axes(tables):
    from matplotlib.figure import Figure

    import convergence_report

    results = convergence_report.read(tables)
    figure = Figure(figsize=(6, 3))
    given = figure.subplots(1, 2)
    drawn = convergence_report.plot(results, axes=given)
    assert tuple(drawn) == tuple(given) and figure.get_size_inches().tolist() == [6, 3]
    by_step, by_work = drawn
    # Each method's curve over every row, against h and against the work.
    for result, line in zip(results, by_step.get_lines()[1::3]):
        assert line.get_xdata().tolist() == (4 / result.n).tolist()
        assert line.get_ydata().tolist() == result.recomputed_error.tolist()
    assert [text.get_text() for text in by_step.get_legend().get_texts()][0].startswith(
        "RK4, observed order 4.0000")
    assert by_work.get_xlabel().startswith("slope evaluations")
    for wrong in ([given[0]], "axes", [given[0], 3]):
        with pytest.raises(TypeError, match=r"^plot\(\) draws into two matplotlib Axes"):
            convergence_report.plot(results, axes=wrong)


def test_plot_without_axes_draws_a_pyplot_figure_that_show_shows(study_tables, tmp_path):
    seen = python(f"""
        import json
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import convergence_report

        axes = convergence_report.plot(convergence_report.read({str(study_tables)!r}))
        print(json.dumps([plt.get_fignums(), axes[0].figure is plt.gcf(), len(axes),
                          len(axes[0].get_lines()) > 0]))
        """, tmp_path)
    assert seen == [[1], True, 2, True]


@pytest.mark.parametrize("results", ["w", [1, 2], None, 4.0, "results"],
                         ids=["text", "numbers", "none", "number", "a_word"])
def test_figure_of_anything_but_a_list_of_results_is_a_type_error(results):
    import convergence_report

    with pytest.raises(TypeError) as refused:
        convergence_report.figure(results)
    assert str(refused.value).startswith("figure() takes a list of results as read() gives "
                                         "them, not ")


def test_figure_of_a_single_result_not_in_a_list_says_so(tables):
    import convergence_report

    rk4, heun = convergence_report.read(tables)
    with pytest.raises(TypeError, match=r"^figure\(\) takes a list of results"):
        convergence_report.figure(rk4)
    # Any iterable of results will do, a generator too.
    assert len(convergence_report.figure(result for result in (rk4, heun)).axes) == 2
