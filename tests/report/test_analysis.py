"""The observed order, the work and the report's text, on small made-up
tables that only the analysis reads, and on the real ones."""

from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
from conftest import EXPECTED_REPORT, SOURCE, sweep, table_bytes

from convergence_report import Refusal, analysis, sweeps, tables
from convergence_report.methods import HEUN, METHODS, RK4
from convergence_report.tables import ROOM


def analysed(method, errors):
    """The analysis of a made-up table whose unrounded errors are `errors`,
    as if a study had computed them."""
    path = Path(f"{method.name}.txt")
    table = tables.parse_rows(table_bytes(errors), path, method)
    errors = np.array(errors)
    return analysis.analyse(method, replace(table, study_y=sweeps.reference_value() + errors,
                                            study_error=errors))


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
@pytest.mark.parametrize("constant", [0.5, 3.0])
def test_errors_c_h_to_the_p_give_order_p(method, constant):
    result = analysed(method, sweep(method, lambda n: constant * (4 / n) ** method.order))
    # The unrounded errors are fitted: nothing blurs them but the doubles.
    assert result.order == pytest.approx(method.order, abs=1e-9)
    assert list(result.fit_n) == [n for n in (10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120)
                                  if n < method.n_limit
                                  and constant * (4 / n) ** method.order >= 1e-7]


def test_rows_below_1e_7_are_not_fitted():
    # Order 4 down to 5e-8, then a floor that would pull a fit through it
    # flat: 0.3 (4/n)^4 is 1.2e-7 at n = 160, and n = 320 is on the floor.
    errors = sweep(RK4, lambda n: max(0.3 * (4 / n) ** 4, 5e-8) if n < 400 else 1e-9)
    result = analysed(RK4, errors)
    assert list(result.fit_n) == [10, 20, 40, 80, 160]
    assert result.fit_error.min() >= 1e-7
    assert result.order == pytest.approx(4, abs=1e-9)


@pytest.mark.parametrize("method, error_at, expected, work", [
    # 3 (4/n)^4 < 1e-5 from n = 94 on; 0.1 (4/n)^2 from n = 401 on.
    (RK4, lambda n: 3.0 * (4 / n) ** 4,
     "RK4 reaches an error below 1e-5 at n = 94: 376 slope evaluations", 376),
    (HEUN, lambda n: 0.1 * (4 / n) ** 2,
     "HEUN reaches an error below 1e-5 at n = 401: 802 slope evaluations", 802),
    (RK4, lambda n: (4 / n) ** 4 + 1e-4,
     "RK4 does not reach an error below 1e-5 within its 999 rows", None),
])
def test_the_work_line_counts_the_evaluations_or_says_none_reached(
        method, error_at, expected, work):
    result = analysed(method, sweep(method, error_at))
    assert result.work == work
    assert result.first_resolved_n == (work and work // method.evaluations_per_step)
    assert analysis.report_text([result]).splitlines()[1] == expected


def test_too_few_rows_to_fit_are_refused():
    with pytest.raises(Refusal) as refusal:
        analysed(RK4, sweep(RK4, lambda n: 10 ** (-n / 5)))
    assert str(refusal.value) == ("RK4.txt has fewer than 3 rows with n = 10, 20, 40, ... "
                                  "and error >= 1e-7 to fit")


@pytest.mark.parametrize("value, text", [(4.006, "4.01"), (-0.004, "0.00"), (-0.0, "0.00"),
                                         (0.0, "0.00"), (-0.006, "-0.01"), (2.0, "2.00")])
def test_orders_print_with_two_decimals_and_no_negative_zero(value, text):
    assert analysis.two_decimals(value) == text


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
    assert heun.error[3363] == 1e-5 and heun.study_error[3363] < 1e-5


def test_the_real_tables_conclusions_hold_for_any_exp(tables):
    """Every conclusion compares a study error with a threshold: each is
    farther from it than the room for exp, so it holds for the study's
    doubles whatever the C library's exp."""
    for result in analysis.read(tables):
        error = result.study_error
        assert np.abs(error - analysis.RESOLVED_ERROR).min() > 100 * ROOM
        assert np.abs(error - analysis.FIT_FLOOR).min() > 100 * ROOM


def test_the_readme_shows_the_reports_whole_output():
    readme = (SOURCE / "README.md").read_text()
    shown = readme.split("The whole output, for the tables above:\n\n", 1)[1]
    shown = shown.split("\n    Picture written to", 1)[0]
    assert "\n".join(line[4:] for line in shown.splitlines()) + "\n" == EXPECTED_REPORT
