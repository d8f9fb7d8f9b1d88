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
    return analysis.analyse(method, replace(table, recomputed_y=sweeps.reference_value() + errors,
                                            recomputed_error=errors))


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


def with_local_orders(orders):
    """Errors whose doubling rows n = 10, 20, 40, ... fall by the local
    orders `orders`, from 0.01 at n = 10, by a power of h in between."""
    def error_at(n):
        k = min(max(int(np.log2(n / 10)), 0), len(orders) - 1) if n >= 10 else 0
        start = 0.01 * 2.0 ** -sum(orders[:k])
        return start * (10 * 2**k / n) ** orders[k]
    return error_at


@pytest.mark.parametrize("orders, fit_n, settled, headline", [
    # Settling from above, as Heun's real orders do: the fit starts at the
    # pair within 0.005 of the finest (2.006 is; 2.01 is not).
    ([2.04, 2.02, 2.01, 2.006, 2.003, 2.0015], [80, 160, 320, 640], True,
     "HEUN observed order: 2.00 (fit over n = 80 to 640, local order settled)"),
    # Settled throughout, as RK4's real orders are.
    ([4.004, 4.001, 4.003], [10, 20, 40, 80], True,
     "HEUN observed order: 4.00 (fit over n = 10 to 80, local order settled)"),
    # Every order from the window on, not just the first: 2.0 at n = 10 to
    # 20 does not start the window when 2.1 follows.
    ([2.0, 2.1, 2.0, 2.0], [40, 80, 160], True,
     "HEUN observed order: 2.00 (fit over n = 40 to 160, local order settled)"),
    # Only the finest pair within 0.005: the last three rows, said to be
    # unsettled.
    ([2.3, 2.2, 2.1], [20, 40, 80], False,
     "HEUN observed order: 2.15 (fit over n = 20 to 80; local order not settled to "
     "0.005)"),
])
def test_the_fit_starts_where_the_local_order_has_settled(orders, fit_n, settled, headline):
    result = analysed(HEUN, sweep(HEUN, with_local_orders(orders))[:10 * 2 ** len(orders)])
    assert list(result.doubling_n) == [10 * 2**k for k in range(len(orders) + 1)]
    assert result.local_order == pytest.approx(orders, abs=1e-9)
    assert (list(result.fit_n), result.settled) == (fit_n, settled)
    assert analysis.report_text([result]).splitlines()[0] == headline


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
    assert list(result.fit_n) == list(result.doubling_n)


def test_too_few_rows_to_fit_are_refused():
    with pytest.raises(Refusal) as refusal:
        analysed(RK4, sweep(RK4, lambda n: 10 ** (-n / 5)))
    assert str(refusal.value) == ("RK4.txt has fewer than 3 rows with n = 10, 20, 40, ... "
                                  "and error >= 1e-7 to fit")


@pytest.mark.parametrize("value, text", [(4.006, "4.01"), (-0.004, "0.00"), (-0.0, "0.00"),
                                         (0.0, "0.00"), (-0.006, "-0.01"), (2.0, "2.00")])
def test_orders_print_with_two_decimals_and_no_negative_zero(value, text):
    assert analysis.order_text(value) == text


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


def test_the_real_tables_orders_are_fitted_where_the_local_order_has_settled(tables):
    rk4, heun = analysis.read(tables)
    # RK4's local orders lie within 0.002 of each other: all four rows.
    assert rk4.local_order == pytest.approx([4.00528, 4.00529, 4.00331], abs=1e-5)
    assert (list(rk4.fit_n), rk4.settled) == ([10, 20, 40, 80], True)
    assert rk4.order == pytest.approx(4.00469, abs=1e-5)
    # Heun's settle from 2.040 to 2.000: 2.0058 (80 to 160) is 0.0056 off
    # the finest, 2.0018; from 160 on all are within 0.005. Fitted from
    # n = 10 instead, the coarse rows would give 2.0074.
    assert heun.local_order == pytest.approx(
        [2.04041, 2.02188, 2.01134, 2.00577, 2.00291, 2.00146, 2.00073, 2.00037, 2.00018],
        abs=1e-5)
    assert (list(heun.fit_n), heun.settled) == ([160, 320, 640, 1280, 2560, 5120], True)
    assert heun.order == pytest.approx(2.00105, abs=1e-5)
    # Neither order is within 1e-4 of a rounding boundary of its second
    # decimal (RK4's is 3e-4 from 4.005), far more than the room for exp
    # moves it.
    for result in (rk4, heun):
        hundredths = result.order * 100
        assert abs(hundredths - (np.floor(hundredths) + 0.5)) > 0.01


def test_the_real_tables_conclusions_hold_for_any_exp(tables):
    """Every conclusion compares a study error with a threshold: each is
    farther from it than the room for exp, so it holds for the study's
    doubles whatever the C library's exp."""
    for result in analysis.read(tables):
        error = result.recomputed_error
        assert np.abs(error - analysis.RESOLVED_ERROR).min() > 100 * ROOM
        assert np.abs(error - analysis.FIT_FLOOR).min() > 100 * ROOM
        # A local order moves by 3e-5 at most when its errors, from 1e-7
        # up, move by the room: which ones are settled cannot change.
        local = result.local_order
        assert np.abs(np.abs(local - local[-1]) - analysis.SETTLED).min() > 1e-4


def test_the_readme_shows_the_reports_whole_output():
    readme = (SOURCE / "README.md").read_text()
    shown = readme.split("The whole output, for the tables above:\n\n", 1)[1]
    shown = shown.split("\n    Picture written to", 1)[0]
    assert "\n".join(line[4:] for line in shown.splitlines()) + "\n" == EXPECTED_REPORT
