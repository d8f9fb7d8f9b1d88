"""How figures are shown: to the decimals their uncertainty supports, and
the span of step sizes a fit used."""


import pytest

from convergence_report import formatting


@pytest.mark.parametrize("value, uncertainty, text", [
    (4.0000098, 4.3e-5, "4.00001 +/- 0.00005"),
    (4.0000098, 5e-5, "4.00001 +/- 0.00005"),  # exactly one digit: not rounded up further
    (2.0, 9.7e-5, "2.0000 +/- 0.0001"),  # rounds up into the next decimal
    (2.0012, 0.0031, "2.001 +/- 0.004"),
    (3.7, 0.4, "3.7 +/- 0.4"),
    (1234.6, 37.0, "1235 +/- 37"),  # no decimals: the whole uncertainty, rounded up
    (-0.00004, 0.001, "0.000 +/- 0.001"),  # no negative zero
    (2.0, 0.0, "2.0000000 +/- 0.0000002"),  # never below 1e-7 of the value
    (1e-30, 5e-35, "(1.00000 +/- 0.00005)e-30"),  # beyond 1e-4 and 1e6, a shared exponent
    (-3.1e30, 2.2e27, "(-3.100 +/- 0.003)e+30"),
    (2e-5, 3e-7, "(2.00 +/- 0.03)e-05"),
    (2e-5, 3e-3, "0.000 +/- 0.003"),  # the larger of the two decides
    (5e-324, 0.0, "(5 +/- 5)e-324"),
    (0.0, 0.0, "(0 +/- 5)e-324"),
    (float("nan"), 1.0, "nan +/- 1.0"),  # never raises
    (1.0, float("inf"), "1.0 +/- inf"),
])
def test_a_figure_is_printed_to_the_decimals_its_uncertainty_supports(value, uncertainty, text):
    assert formatting.rounded(value, uncertainty) == text


@pytest.mark.parametrize("smallest, largest, text", [
    (4 / 9999, 0.4, "h 0.0004 to 0.4 (9.96 octaves)"),
    (0.1, 0.4, "h 0.1 to 0.4 (2.00 octaves)"),
    (0.4 / 2**1.99999, 0.4, "h 0.1 to 0.4 (1.99 octaves)"),  # never rounded up to a limit
    (1e-200, 1e-190, "h 1e-200 to 1e-190 (33.21 octaves)"),
])
def test_a_span_of_step_sizes_reads_in_octaves_rounded_down(smallest, largest, text):
    assert formatting.step_range(smallest, largest) == text


def test_html_escapes_every_text():
    page = formatting.html_table([("<b>", "a & b")]) + formatting.html_grid(
        ["<n>"], [["1 < 2"]]) + formatting.html_details("<s>", "<i>kept</i>")
    assert "<b>" not in page and "&lt;b&gt;" in page and "a &amp; b" in page
    assert "1 &lt; 2" in page and "&lt;s&gt;" in page and "<i>kept</i>" in page
