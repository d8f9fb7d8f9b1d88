"""The picture: what it shows, and that it reads the same everywhere."""

import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest
from conftest import command, entries, svg_texts, sweep
from test_analysis import analysed

from convergence_report import cli, picture
from convergence_report.methods import HEUN, RK4


@pytest.mark.parametrize("method, error_at, shorter_than_a_decade", [
    # Fitted over n = 10 to 79 (0.01 (4/n)^4 is below 1e-7 from n = 80 on),
    # under a decade of h.
    (RK4, lambda n: 0.01 * (4 / n) ** 4, True),
    # Fitted over n = 10 to 1549, two decades.
    (HEUN, lambda n: 1.5 * (4 / n) ** 2, False),
])
def test_the_reference_line_spans_a_decade_or_the_fit_and_touches_no_fitted_row(
        method, error_at, shorter_than_a_decade):
    result = analysed(method, sweep(method, error_at))
    h, error = picture.reference_line(result)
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


def test_the_same_tables_give_the_same_picture(tables, capsys):
    assert cli.run([str(tables)]) == 0
    first = (tables / "convergence.svg").read_bytes()
    assert cli.run([str(tables)]) == 0
    assert (tables / "convergence.svg").read_bytes() == first


@pytest.mark.parametrize("name, magic", [
    ("picture.png", b"\x89PNG\r\n\x1a\n"), ("picture.pdf", b"%PDF-"), (".svg", b"<?xml"),
    ("A" * 251 + ".SVG", b"<?xml"),  # the longest name a folder takes
])
def test_the_suffix_picks_the_format(tables, capsys, name, magic):
    assert cli.run([str(tables), "-o", str(tables / name)]) == 0
    assert (tables / name).read_bytes().startswith(magic)
    assert capsys.readouterr().out.endswith(f"\nPicture written to {tables / name}\n")
    assert entries(tables) == sorted(["HEUN.txt", "RK4.txt", name])


GENERIC = ("serif", "sans-serif", "monospace", "cursive", "fantasy")


def test_every_font_the_svg_names_has_a_generic_fallback_and_no_tex_font(tables):
    assert cli.run([str(tables)]) == 0
    svg = (tables / "convergence.svg").read_text()
    fonts = re.findall(r"font(?:-family)?: ?([^;\"]+)", svg)
    assert len(fonts) > 20  # text stayed text
    for font in set(fonts):
        families = [family.strip().strip("'\"") for family in font.split("px", 1)[-1].split(",")]
        assert families[-1] in GENERIC, font
        assert not any(family.startswith(("cm", "STIX")) for family in families), font
    # The prime is a prime, not a TeX font's "0" set as one.
    title = next(text for text in re.findall(r"<g id=\"text_\d+\">(.*?)</g>", svg, re.S)
                 if "Convergence on" in text)
    assert "\u2032" in title


def test_the_real_tables_picture_shows_the_orders_and_the_work(tables, tmp_path):
    result = command(str(tables), cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    texts = svg_texts(tables / "convergence.svg")
    for text in ("Error against step size", "RK4, observed order 4.00000 \u00b1 0.00004",
                 "Heun, observed order 2.0000001 \u00b1 0.0000007",
                 "rows of the convergence tables", "slopes 4 and 2", "error 1e-5",
                 "unrounded", "within 2.9e-14 of the study's doubles", "164", "6728",
                 "slope evaluations (4 n for RK4, 2 n for Heun)"):
        assert text in texts
    assert "HEUN" not in texts
    assert entries(tables) == ["HEUN.txt", "RK4.txt", "convergence.svg"]
    assert entries(tmp_path) == ["tables"]


@pytest.mark.parametrize("shown, other", [(0, 1), (1, 0)], ids=["RK4", "HEUN"])
def test_a_picture_of_one_method_names_only_that_method(tables, tmp_path, shown, other):
    from convergence_report import analysis

    results = analysis.read(tables)
    picture.figure([results[shown]]).savefig(tmp_path / "one.svg")
    texts = svg_texts(tmp_path / "one.svg")
    mine, theirs = results[shown].method, results[other].method
    for text in (f"{mine.label}, observed order", f"slope {mine.order}",
                 f"slope evaluations ({mine.evaluations_per_step} n for {mine.label})"):
        assert text in texts
    assert theirs.label not in texts and "slopes" not in texts
    assert f"{theirs.evaluations_per_step} n" not in texts


SVG_TEXT = ("{http://www.w3.org/2000/svg}text", "{http://www.w3.org/2000/svg}tspan")


def test_no_svg_text_carries_a_list_of_positions(tables):
    """librsvg (GNOME's image viewer, ImageMagick, rsvg-convert) places a
    text by its first position only: a formula whose glyphs each carry one
    is drawn piled up. Every text must be placed by one position."""
    assert cli.run([str(tables)]) == 0
    texts = [element for element in ElementTree.parse(tables / "convergence.svg").iter()
             if element.tag in SVG_TEXT]
    assert len(texts) > 20  # text stayed text
    for element in texts:
        for name in ("x", "y", "dx", "dy", "rotate"):
            assert len(element.get(name, "").split()) <= 1, ElementTree.tostring(element)
    shown = " ".join("".join(element.itertext()) for element in texts)
    for text in ("y\u2032 = 4\u00b7exp(0.8x) \u2212 0.5\u00b7y", "|y(4) \u2212 y\u2099|",
                 "10\u207b\u2075", "10\u00b9"):
        assert text in shown
    assert "$" not in shown  # no formula left to TeX-like layout


def title_extent(png):
    """Where the title's ink lies across the picture, as fractions of its
    width: the columns of dark pixels in its top 6%."""
    from matplotlib.image import imread

    pixels = imread(png)
    band = pixels[: int(pixels.shape[0] * 0.06), :, :3]
    dark = np.flatnonzero((band < 0.5).any(axis=2).any(axis=0))
    return dark[0] / pixels.shape[1], dark[-1] / pixels.shape[1]


def test_librsvg_draws_the_title_as_wide_as_matplotlib_does(tables, tmp_path):
    """librsvg drawing a text whose glyphs each carry a position piles them
    up: the title ends short, by a tenth of the picture's width here."""
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        pytest.skip("no rsvg-convert here (Debian: librsvg2-bin)")
    assert cli.run([str(tables)]) == 0
    assert cli.run([str(tables), "-o", str(tmp_path / "matplotlib.png")]) == 0
    result = subprocess.run([rsvg, "-o", str(tmp_path / "librsvg.png"),
                             str(tables / "convergence.svg")], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    assert title_extent(tmp_path / "librsvg.png") == \
        pytest.approx(title_extent(tmp_path / "matplotlib.png"), abs=0.01)
