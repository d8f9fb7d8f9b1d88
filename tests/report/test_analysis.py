"""The observed order, the work and the report's text, on small made-up
tables that only the analysis reads, and on the real ones."""

from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
from conftest import EXPECTED_REPORT, SOURCE, sweep, table_bytes

from convergence_report import Refusal, analysis, order, sweeps, tables
from convergence_report.methods import HEUN, METHODS, RK4
from convergence_report.tables import ROOM


def analysed(method, errors):
    """The analysis of a made-up table whose unrounded errors are `errors`,
    as if a study had computed them."""
    path = Path(f"{method.name}.txt")
    table = tables.parse_rows(table_bytes(errors), path, method)
    errors = np.array(errors)
    return analysis.analyse(method, replace(table, recomputed_y=sweeps.reference_value() + errors,
                                            recomputed_error=errors))


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
@pytest.mark.parametrize("constant", [0.5, 3.0])
def test_errors_c_h_to_the_p_give_order_p(method, constant):
    result = analysed(method, sweep(method, lambda n: constant * (4 / n) ** method.order))
    # The unrounded errors are fitted: nothing blurs them but the doubles.
    assert result.order == pytest.approx(method.order, abs=1e-9)
    assert result.error_constant == pytest.approx(constant, rel=1e-9)
    # What is left is what errors known to 2.9e-14 can move.
    assert result.order_uncertainty < 1e-4
    assert list(result.fit_n) == [n for n in range(10, method.n_limit)
                                  if constant * (4 / n) ** method.order >= 1e-7]
    assert list(result.doubling_n) == [n for n in (10, 20, 40, 80, 160, 320, 640, 1280, 2560,
                                                   5120) if n <= result.fit_n[-1]]


def test_rows_below_1e_7_are_not_fitted():
    # Order 4 down to 5e-8, then a floor that would pull a fit through it
    # flat: 0.3 (4/n)^4 is 1.2e-7 at n = 160, and n = 320 is on the floor.
    errors = sweep(RK4, lambda n: max(0.3 * (4 / n) ** 4, 5e-8) if n < 400 else 1e-9)
    result = analysed(RK4, errors)
    assert list(result.fit_n) == list(range(10, 167))
    assert result.fit_error.min() >= 1e-7
    assert result.order == pytest.approx(4, abs=1e-9)


@pytest.mark.parametrize("method, error_at, expected, work", [
    # 3 (4/n)^4 < 1e-5 from n = 94 on; 0.1 (4/n)^2 from n = 401 on.
    (RK4, lambda n: 3.0 * (4 / n) ** 4,
     "RK4 reaches an error below 1e-5 at n = 94: 376 slope evaluations", 376),
    (HEUN, lambda n: 0.1 * (4 / n) ** 2,
     "HEUN reaches an error below 1e-5 at n = 401: 802 slope evaluations", 802),
    (RK4, lambda n: 30 * (4 / n) ** 2,
     "RK4 does not reach an error below 1e-5 within its 999 rows", None),
])
def test_the_work_line_counts_the_evaluations_or_says_none_reached(
        method, error_at, expected, work):
    result = analysed(method, sweep(method, error_at))
    assert result.work == work
    assert result.first_resolved_n == (work and work // method.evaluations_per_step)
    said = analysis.report_text([result]).splitlines()
    assert [line for line in said if line.startswith(f"{method.name} ") and " reach" in line] \
        == [expected]


@pytest.mark.parametrize("method, law, headline", [
    # Heun's and RK4's laws on the real problem, with a term beyond the
    # model's: the order and constant are found, not the local orders'.
    (HEUN, (2.0, 7.07122, 0.1627, -0.0226, 0.01),
     "HEUN observed order 2.0000000 +/- 0.0000003, error constant 7.071220 +/- 0.000002"),
    (RK4, (4.0, 0.100735, 0.0551, -0.0601, 0.02),
     "RK4 observed order 4.00000 +/- 0.00002, error constant 0.100736 +/- 0.000005"),
    # Not a whole order: the report knows no method's order.
    (HEUN, (1.5, 2.0, 0.3, -0.2, 0.05),
     "HEUN observed order 1.5000000 +/- 0.0000002, error constant 2.0000000 +/- 0.0000003"),
])
def test_the_headline_states_the_fitted_law_with_its_uncertainty(method, law, headline):
    p, constant, d, e, f = law
    result = analysed(method, sweep(method, lambda n: constant * (4 / n) ** p
                                    * (1 + d * (4 / n) + e * (4 / n) ** 2 + f * (4 / n) ** 3)))
    assert analysis.report_text([result]).splitlines()[0] == headline
    assert abs(result.order - p) <= result.order_uncertainty
    assert abs(result.error_constant - constant) <= result.error_constant_uncertainty
    # A plain slope over the tabulated rows would be off by the corrections.
    slope = -np.polyfit(np.log(result.doubling_n), np.log(result.doubling_error), 1)[0]
    assert abs(slope - p) > 5 * result.order_uncertainty


@pytest.mark.parametrize("method, error_at, rows, ending", [
    (RK4, lambda n: (4 / n) ** 4, None, "RK4 convergence to n = 160 (at n = 320 the error is "
     "below 1e-7)"),
    (HEUN, lambda n: (4 / n) ** 2, None, "HEUN convergence to n = 5120 (n = 10240 is past the "
     "study's bound, n < 10000)"),
    (RK4, lambda n: (4 / n) ** 4 if n < 100 else 1e-9, None, "RK4 convergence to n = 80 (the "
     "table ends at n = 100, below 1e-8)"),
])
def test_the_convergence_table_says_why_it_ends(method, error_at, rows, ending):
    result = analysed(method, sweep(method, error_at))
    assert ending in analysis.report_text([result]).splitlines()
    assert set(result.doubling_n) <= set(result.fit_n)


@pytest.mark.parametrize("error_at, message", [
    # n = 10 to 14 have errors 1e-5 to 1e-7: five rows.
    (lambda n: 10 ** (-n / 2), "RK4.txt has fewer than 6 rows from n = 10 with error >= 1e-7 "
     "to fit"),
    # n = 10 to 30: enough rows, but h spans 1.6 octaves.
    (lambda n: 1e-3 * (10 / n) ** 4 if n <= 30 else 1e-9, "RK4.txt's rows from n = 10 with "
     "error >= 1e-7 end at n = 30: less than the 2 octaves of h a fit needs"),
    # Order 4 onto a level of 1e-4 from h = 0.1 on: the rows above it span
    # under two octaves.
    (lambda n: (4 / n) ** 4 + 1e-4, "RK4.txt's order cannot be measured: the errors level "
     "off at about 0.000106 below h = 0.05, and the rows 3 times above that span 1.67 "
     "octaves, under 2: too few rows follow the law"),
], ids=["too_few_rows", "too_short_a_span", "levelling_off"])
def test_rows_that_cannot_be_fitted_are_refused(error_at, message):
    with pytest.raises(Refusal) as refusal:
        analysed(RK4, sweep(RK4, error_at))
    assert str(refusal.value) == message


def test_the_real_tables_give_the_report_from_the_studys_doubles(tables):
    results = analysis.read(tables)
    assert analysis.report_text(results) == EXPECTED_REPORT
    rk4, heun = results
    assert (rk4.method, heun.method) == (RK4, HEUN)
    assert np.array_equal(rk4.n, np.arange(1, 227)) and heun.y.size == 9999
    # Heun's error at n = 3364 is 9.99969e-6, printed 0.00001000: the
    # printed column would say 3365.
    assert (rk4.first_resolved_n, heun.first_resolved_n) == (41, 3364)
    assert (rk4.work, heun.work) == (164, 6728)
    assert heun.error[3363] == 1e-5 and heun.recomputed_error[3363] < 1e-5


def test_the_real_tables_give_the_order_and_constant_of_their_law(tables):
    rk4, heun = analysis.read(tables)
    assert (list(rk4.fit_n), list(heun.fit_n)) == (list(range(10, 127)), list(range(10, 10000)))
    assert (rk4.order, heun.order) == (pytest.approx(4.0000020, abs=1e-7),
                                       pytest.approx(2.0000001, abs=1e-7))
    assert (rk4.error_constant, heun.error_constant) == (pytest.approx(0.1007355, abs=1e-7),
                                                         pytest.approx(7.071225, abs=1e-6))
    assert (rk4.corrections, heun.corrections) == (3, 3)
    # The local orders, each of a pair (n/2, n), still carry the corrections'
    # bias: RK4's finest is 4.0033, many uncertainties from the order.
    assert rk4.local_order == pytest.approx([4.00528, 4.00529, 4.00331], abs=1e-5)
    assert heun.local_order[-1] == pytest.approx(2.00018, abs=1e-5)
    assert abs(rk4.local_order[-1] - rk4.order) > 30 * rk4.order_uncertainty


WINDOWS = [(first, floor) for first in (10, 20, 40) for floor in (1e-5, 1e-6, 1e-7)]


def test_the_real_tables_order_and_constant_hold_over_plausible_windows(tables):
    """From n = 10, 20 or 40 (h = 0.4 to 0.1) down to an error of 1e-5,
    1e-6 or 1e-7, every window with enough rows over two octaves of h gives
    an order and a constant within the printed uncertainty of the printed
    figures."""
    for result in analysis.read(tables):
        error = result.recomputed_error
        printed = [analysis.order_text(result), analysis.constant_text(result)]
        order_printed, order_bound = map(float, printed[0].split(" +/- "))
        constant_printed, constant_bound = map(float, printed[1].split(" +/- "))
        fitted = 0
        for first, floor in WINDOWS:
            below = np.flatnonzero(error < floor)
            n = np.arange(first, below[0] + 1 if below.size else error.size + 1)
            if n.size < order.FEWEST_ROWS or n[-1] < 4 * n[0]:
                continue  # too few rows, or too short a span, to fit
            law = order.observed_order(4 / n, error[n - 1])
            assert abs(law.order - order_printed) <= order_bound, (first, floor)
            assert abs(law.constant - constant_printed) <= constant_bound, (first, floor)
            fitted += 1
        # RK4's windows from n = 20 and 40 span under two octaves of h.
        assert fitted >= {"RK4": 4, "HEUN": 9}[result.method.name]


def test_the_real_tables_conclusions_hold_for_any_exp(tables):
    """Every conclusion compares a study error with a threshold: each is
    farther from it than the room for exp, so it holds for the study's
    doubles whatever the C library's exp. (The fitted law's figures are
    held to the study's doubles in test_sweeps.py.)"""
    for result in analysis.read(tables):
        error = result.recomputed_error
        assert np.abs(error - analysis.RESOLVED_ERROR).min() > 100 * ROOM
        assert np.abs(error - analysis.FIT_FLOOR).min() > 100 * ROOM


def test_the_readme_shows_the_reports_whole_output():
    readme = (SOURCE / "README.md").read_text()
    shown = readme.split("The whole output, for the tables above:\n\n", 1)[1]
    shown = shown.split("\n    Picture written to", 1)[0]
    assert "\n".join(line[4:] for line in shown.splitlines()) + "\n" == EXPECTED_REPORT


@pytest.mark.parametrize("offset, said", [
    (0.0, ", which RK4 holds\n"),
    (1e-9, ", which RK4 misses\n"),
])
def test_the_limit_of_the_values_alone_is_held_against_the_closed_form(offset, said):
    """Values whose law settles on the closed form hold it; values that
    settle 1e-9 beside it (a reference value wrong in its 10th digit) do
    not, and the text, the notebook's table and summary() say so."""
    result = analysed(RK4, sweep(RK4, lambda n: 3.0 * (4 / n) ** 4))
    result = analysis.analyse(RK4, replace(
        tables.parse_rows(table_bytes(sweep(RK4, lambda n: 3.0 * (4 / n) ** 4)),
                          Path("RK4.txt"), RK4),
        recomputed_y=result.recomputed_y + offset, recomputed_error=result.recomputed_error))
    assert result.holds_closed_form == (offset == 0)
    assert abs(result.limit - (sweeps.reference_value() + offset)) <= result.limit_uncertainty
    text = analysis.report_text([result])
    assert said in text and "RK4 y(4) from its values alone 75.33896" in text
    assert "  the closed form 75.33896" in text
    assert ("holding" if offset == 0 else "missing") + " the closed form" in result._repr_html_()
    pytest.importorskip("pandas")
    assert bool(analysis.summary([result])["holds_closed_form"].iloc[0]) == (offset == 0)


def test_values_that_tell_no_limit_are_said_so_not_said_to_miss(monkeypatch):
    """Where the values alone give no measured limit, the text says it is
    not told, and no method is said to miss the closed form."""
    monkeypatch.setattr(analysis, "limit_of", lambda y: None)
    result = analysed(RK4, sweep(RK4, lambda n: 3.0 * (4 / n) ** 4))
    text = analysis.report_text([result])
    assert "RK4 y(4) from its values alone not told\n" in text
    assert ", which the values alone do not tell\n" in text and "misses" not in text
    assert "y(4) from its values alone" in result._repr_html_()
    pytest.importorskip("pandas")
    assert analysis.summary([result])["holds_closed_form"].isna().all()
