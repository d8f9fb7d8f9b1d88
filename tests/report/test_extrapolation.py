"""The limit, order and constant of computed values alone: exact laws and
their figures, the grid convergence index of three grids, refusals, the
study's own values, pandas columns, and how a fit is shown."""

import math

import numpy as np
import pytest

import convergence_report
from convergence_report import extrapolate, extrapolation, sweeps

# y = y0 + C h^p (1 + a h / h_max + b (h / h_max)^2): limits large and small
# and of either sign, C of either sign, whole and fractional orders.
LAWS = [
    # y0, C, p, a, b
    (3.0, 0.7, 2.0, 0.3, -0.2),
    (-1.5, -2.0, 1.5, 0.5, 0.0),
    (1e-3, 40.0, 4.0, -0.6, 0.3),
    (7.5e3, -0.01, 0.8, 0.2, 0.1),
]
STEPS = {"n = 10 to 399": 4 / np.arange(10, 400),
         "12 halvings": 0.4 / 2.0 ** np.arange(12),
         "6 halvings": 0.4 / 2.0 ** np.arange(6)}


@pytest.mark.parametrize("steps", STEPS.values(), ids=STEPS)
@pytest.mark.parametrize("y0, constant, p, a, b", LAWS)
def test_exact_laws_are_held_to_the_last_digits(steps, y0, constant, p, a, b):
    x = steps / steps.max()
    fitted = extrapolate(steps, y0 + constant * steps**p * (1 + a * x + b * x**2))
    assert fitted.measured
    assert abs(fitted.limit - y0) <= fitted.limit_uncertainty
    assert abs(fitted.order - p) <= fitted.order_uncertainty
    assert abs(fitted.constant - constant) <= fitted.constant_uncertainty
    if steps.size > 6:  # 6 rows allow one correction where the law has two
        assert fitted.limit_uncertainty <= 1e-12 * abs(y0) and fitted.order_uncertainty < 1e-5


def test_the_studys_heun_values_give_its_closed_form_without_it():
    """n = 10 to 9999: the limit within 1e-13 of the closed form, relative
    to it, and holding it (measured: 2.3e-13 away, 3.0e-15 of it, +/- 6e-13;
    the values' own rounding leaves the limit a standard deviation of about
    1.5e-13)."""
    n = np.arange(10, 10000)
    values = sweeps.stepped_end_values(sweeps.heun_step, 9999)[9:]
    fitted = extrapolate(4 / n, values)
    truth = sweeps.reference_value()
    assert abs(fitted.limit - truth) <= min(1e-13 * truth, fitted.limit_uncertainty)
    assert abs(fitted.order - 2) <= fitted.order_uncertainty


def test_three_grids_give_the_grid_convergence_index_labelled_as_the_convention():
    """y = 1 + h^2 on h = 0.4, 0.2, 0.1: p = 2, Richardson's limit 1, the
    band 1.25 |y2 - y1| / (2^2 - 1) = 0.0125 about the finest value."""
    h = np.array([0.4, 0.2, 0.1])
    fitted = extrapolate(h, 1 + h**2)
    assert not fitted.measured and math.isnan(fitted.limit_uncertainty)
    assert fitted.order == pytest.approx(2, abs=1e-12)
    assert fitted.limit == pytest.approx(1, abs=1e-14)
    assert fitted.gci == pytest.approx(0.0125, rel=1e-12) and fitted.finest_value == 1.01
    # |y2 - y1| / y1 = 0.03 / 1.01, |limit - y1| / limit = 0.01, and the
    # band 0.0125 / 1.01.
    assert str(fitted) == ("limit 1.0000 (Richardson's), order 2 from 3 step sizes; relative "
                           "errors: approximate 2.97%, extrapolated 1.00%; fine-grid GCI 1.24%: "
                           "the band 1.01 +/- 0.02 about the finest value (safety factor 1.25: "
                           "the convention's band, not measured)")


def test_three_grids_of_any_ratio_follow_celiks_fixed_point():
    """h = 0.4, 0.25, 0.1 of y = 2 - 3 h^1.7: the order solves
    p ln r21 = ln(e32 / e21) + ln((r21^p - 1) / (r32^p - 1))."""
    h = np.array([0.4, 0.25, 0.1])
    fitted = extrapolate(h, 2 - 3 * h**1.7)
    assert fitted.order == pytest.approx(1.7, abs=1e-10)
    assert fitted.limit == pytest.approx(2, abs=1e-10)


@pytest.mark.parametrize("h, values, message", [
    (np.array([0.4, 0.2, 0.1]), np.array([1.0, 1.2, 1.1]), "the values oscillate as h shrinks "
     "(1.0, 1.2, 1.1 from h = 0.4 to 0.1): they do not converge monotonically, and no order can "
     "be told from three"),
    (np.array([0.4, 0.2, 0.1]), np.array([1.0, 1.1, 1.3]), "the values diverge as h shrinks: "
     "they change by 0.1, then 0.2, from h = 0.4 to 0.1"),
    (np.array([0.4, 0.2]), np.array([1.0, 1.1]), "2 distinct step sizes are too few to "
     "extrapolate: at least 3 are needed"),
    (np.array([0.4, 0.2, 0.1]), np.array([1.0, np.nan, 1.3]), "every value must be finite: row 2 "
     "has nan"),
    (np.array([0.4, -0.2, 0.1]), np.array([1.0, 1.1, 1.3]), "every step size must be positive "
     "and finite: row 2 has -0.2"),
    (np.array([0.4, 0.2, 0.1]), np.array([1.0, 1.0, 1.1]), "the values of two step sizes are "
     "equal: no order can be told from them"),
])
def test_what_does_not_converge_is_refused_saying_why(h, values, message):
    with pytest.raises(ValueError) as refused:
        extrapolate(h, values)
    assert str(refused.value) == message


@pytest.mark.parametrize("values, start", [
    (lambda h: 1 + 0.1 / h, "the values diverge as h shrinks"),
    (lambda h: 1 + 0.1 * np.log(h), "the values settle to no limit"),
    (lambda h: 1 + 0.1 * np.sin(40 * h), "the values oscillate as h shrinks"),
    (lambda h: 1 + (-1.0) ** np.arange(h.size) * h**2, "the values oscillate as h shrinks"),
])
def test_many_rows_that_do_not_settle_are_refused_saying_how(values, start):
    h = 4 / np.arange(10, 200)
    with pytest.raises(ValueError) as refused:
        extrapolate(h, values(h))
    assert str(refused.value).startswith(start)


def test_coarse_rows_not_yet_on_the_law_are_left_out_and_said_so():
    """A correction x^8 over n = 10 to 400 that the fitted powers cannot
    follow at the coarsest rows: those are left out, the limit held."""
    h = 4 / np.arange(10, 401)
    x = h / h.max()
    fitted = extrapolate(h, 2.0 + 0.5 * h**2 * (1 + 40 * x**8))
    assert fitted.coarse_left_out > 0 and abs(fitted.limit - 2) <= fitted.limit_uncertainty
    assert "coarser rows left out (not yet on the law" in repr(fitted)


def test_pandas_columns_and_their_missing_values():
    pandas = pytest.importorskip("pandas")
    h = 4 / np.arange(10, 100)
    frame = pandas.DataFrame({"h": h, "value": 3 + 0.7 * h**2}).astype("Float64")
    frame.loc[5, "value"] = pandas.NA
    kept = np.arange(h.size) != 5
    fitted = convergence_report.extrapolate(frame["h"], frame["value"])
    assert fitted == extrapolate(h[kept], (3 + 0.7 * h**2)[kept])


def test_a_fit_shows_its_figures_rows_and_model():
    h = 0.4 / 2.0 ** np.arange(12)
    fitted = extrapolate(h, 3.0 + 0.7 * h**2 * (1 + 0.3 * h))
    text = repr(fitted)
    assert text.startswith("<Extrapolation limit 3.000000000000000")
    assert ": 12 rows, h 0.000195 to 0.4 (11.00 octaves), 1 correction>" in text
    html = fitted._repr_html_()
    for shown in ("limit", "order", "constant", "rows fitted", "model", "y0 + C h^p"):
        assert shown in html
    assert convergence_report.Extrapolation is type(fitted)


@pytest.mark.parametrize("kind", ["errors", "values"])
def test_a_fit_draws_its_rows_those_left_out_and_its_law(kind):
    """Into the caller's Axes: the rows fitted, the rows left out marked
    apart, and the fitted C h^p with its figures in the legend."""
    figure = pytest.importorskip("matplotlib.figure")
    rk4 = np.abs(sweeps.reference_value() - sweeps.stepped_end_values(sweeps.rk4_step, 3000))
    n = np.arange(10, 3001)
    h = 4 / n
    if kind == "errors":
        fitted = convergence_report.observed_order(h, rk4[9:])
    else:
        x = h / h.max()
        fitted = extrapolate(h, 2.0 + 0.5 * h**2 * (1 + 40 * x**8))
    axes = figure.Figure().subplots()
    assert fitted.plot(axes) is axes
    drawn = {line.get_label(): line for line in axes.get_lines()}
    assert drawn["rows fitted"].get_xdata().size == fitted.rows
    zeros = np.count_nonzero(rk4[9:] == 0) if kind == "errors" else 0  # none on a log scale
    left = fitted.left_out + fitted.coarse_left_out - zeros
    assert drawn["rows left out"].get_xdata().size == left > 0
    law = next(line for name, line in drawn.items() if name.startswith("fitted C h^p\n"))
    assert law.get_xdata().min() == fitted.smallest_h
    order = fitted.shown()[0 if kind == "errors" else 1][1]
    assert f"order {order}".replace(" +/- ", " \u00b1 ") in law.get_label()


def test_a_fit_draws_a_figure_of_its_own_or_refuses_what_is_no_axes():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    h = 0.4 / 2.0 ** np.arange(8)
    fitted = extrapolate(h, 1 + h**2)
    assert fitted.plot().figure is not None
    with pytest.raises(TypeError, match="draws into one matplotlib Axes"):
        fitted.plot("axes")


# Three grids of any ratios ---------------------------------------------------

def trapezoid(n):
    """The trapezoid rule's value of the integral of e^(0.7x) cos(3x + 0.4)
    over [0, 1] with n panels."""
    x = np.linspace(0.0, 1.0, n + 1)
    y = np.exp(0.7 * x) * np.cos(3 * x + 0.4)
    return float((y.sum() - 0.5 * (y[0] + y[-1])) / n)


TRAPEZOID_EXACT = (np.exp(0.4j) * (np.exp(0.7 + 3j) - 1) / (0.7 + 3j)).real


def celik_gap(fit, r21, r32, e21, e32):
    p = fit.order
    return p * math.log(r21) - math.log(e32 / e21) - math.log((r21**p - 1) / (r32**p - 1))


@pytest.mark.parametrize("panels", [(10, 40, 80), (12, 30, 48), (10, 20, 80), (8, 10, 40),
                                    (10, 20, 40)],
                         ids=["r32 4, r21 2", "r32 2.5, r21 1.6", "r32 2, r21 4", "r32 1.25, r21 4",
                              "r32 = r21"])
def test_three_grids_of_any_ratios_solve_celiks_equation(panels):
    h = [1 / n for n in panels]
    values = [trapezoid(n) for n in panels]
    fit = extrapolate(h, values)
    (y3, y2, y1), (h3, h2, h1) = values, h
    assert abs(celik_gap(fit, h2 / h1, h3 / h2, y2 - y1, y3 - y2)) < 1e-9
    assert abs(fit.order - 2) < 0.05
    assert abs(fit.finest_value - TRAPEZOID_EXACT) <= fit.gci


def test_celiks_table_1_first_column():
    # Celik et al. (2008), Table 1: 18,000, 8,000 and 4,500 cells in 2-D.
    fit = extrapolate([(1 / 4500)**0.5, (1 / 8000)**0.5, (1 / 18000)**0.5],
                      [5.863, 5.972, 6.063])
    assert round(fit.order, 2) == 1.53 and round(fit.limit, 4) == 6.1685
    assert round(100 * fit.gci / fit.finest_value, 2) == 2.17
    # As the procedure's table lists them: p, the extrapolated value, the
    # approximate and extrapolated relative errors, the fine-grid GCI.
    assert str(fit).startswith("limit 6.1685 (Richardson's), order 1.53 from 3 step sizes; "
                               "relative errors: approximate 1.50%, extrapolated 1.71%; "
                               "fine-grid GCI 2.17%: the band 6.1 +/- 0.2 about the finest")
    assert ("fine-grid GCI", "2.17%") in fit.shown()


@pytest.mark.parametrize("h, values, message", [
    # Changes that shrink by less than 2 where h shrinks 4 times, then 2.
    ([1 / 10, 1 / 40, 1 / 80], [1.0, 1.5, 1.8],
     "the values do not converge as h shrinks: they change by 0.5, then 0.3, from h = 0.1 to "
     "0.0125, which no positive order fits for refinement ratios of 4, then 2"),
    (1 / np.array([32, 64, 128.]),
     2 + np.log([32, 64, 128.]) / (2 * np.pi) - 0.01 / np.array([32, 64, 128.])**2,
     "the order of the three finest step sizes, 7.18e-05, cannot be told from 0 (below 0.05, "
     "slower than any method's)"),
    (1 / np.array([8, 16, 32, 64, 128.]),
     2 + np.log([8, 16, 32, 64, 128.]) / (2 * np.pi) - 0.01 / np.array([8, 16, 32, 64, 128.])**2,
     "the order of the three finest step sizes, 7.18e-05, cannot be told from 0"),
], ids=["no positive root", "log h on 3 grids", "log h on 5 grids"])
def test_grids_that_give_no_order_are_refused_with_the_reason(h, values, message):
    with pytest.raises(ValueError) as refused:
        extrapolate(h, values)
    assert str(refused.value).startswith(message)


def test_a_three_grid_limit_keeps_its_exponent():
    fit = extrapolate([0.4, 0.2, 0.1], [7.2e-17, 7.15e-17, 7.135e-17])
    assert str(fit).startswith("limit 7.1286e-17 (Richardson's), order 1.74 from 3 step sizes; "
                               "relative errors: ")
    assert str(fit).count("(") == str(fit).count(")")
    assert ": the band (7.135 +/- 0.009)e-17 about the finest value" in str(fit)
    assert fit.shown()[0] == ("limit", "7.1286e-17 (Richardson's)")


@pytest.mark.parametrize("values", [
    np.full(110, 3.0),
    # An exact method: each value its limit to within a few roundings.
    1 / 3 + np.spacing(1 / 3) * np.random.default_rng(64).integers(-3, 4, 110),
    np.zeros(110),
], ids=["never change", "an exact method's", "exactly 0"])
def test_values_that_do_not_change_give_their_limit_and_no_order(values):
    h = 4 / np.arange(10, 120)
    fit = extrapolate(h, values)
    assert fit.order_told is False and math.isnan(fit.order)
    assert abs(values[0] - fit.limit) <= fit.limit_uncertainty <= 1e-15
    assert str(fit).endswith(", order untold: the values do not change as h shrinks beyond "
                             "their rounding")
    assert ("model", "y0 alone") in fit.shown()
    assert extrapolate(h[:3], values[:3]).order_told is False  # three grids too


# Explicit methods whose coarsest steps pass the stability limit --------------

def stiff_end_values(method, stiffness, steps):
    """y(1) of y' = -stiffness (y - cos t) - sin t, y(0) = 1 (exactly cos t),
    by explicit Euler, Heun's method or Kutta's third-order method, for each
    number of steps."""
    def slope(t, y):
        return -stiffness * (y - math.cos(t)) - math.sin(t)

    ends = []
    for count in steps:
        h, t, y = 1 / count, 0.0, 1.0
        for step in range(count):
            k1 = slope(t, y)
            if method == "euler":
                y = y + h * k1
            elif method == "heun":
                y = y + h / 2 * (k1 + slope(t + h, y + h * k1))
            else:
                k2 = slope(t + h / 2, y + h / 2 * k1)
                k3 = slope(t + h, y - h * k1 + 2 * h * k2)
                y = y + h / 6 * (k1 + 4 * k2 + k3)
            t = (step + 1) * h
        ends.append(y)
    return 1 / np.array(steps, float), np.array(ends)


@pytest.mark.parametrize("method, stiffness, steps, order, left_out", [
    # Stable from n = 23: n = 20 to 22 swing by up to 7, then the law.
    ("rk3", 57.037, range(20, 100), 3, 3),
    # Past the limit (h lambda > 2) below n = 8, oscillating below n = 15.
    ("euler", 14.285, range(7, 42), 1, 3),
    # h lambda from 2.6 (past the limit, 2) down to 0.42: the coarse rows'
    # errors grow as 1 / (1 - h lambda / 2), and no row is on the law.
    # The limit lay 2.5 uncertainties off before either the misfit of
    # residuals that run smooth was counted or a fit that leads no row gave
    # way; each alone holds it.
    ("heun", 23.5155, range(9, 57), 2, 0),
    # Stable from n = 10: the rows just below the transient left out lie too
    # far out for the law's corrections to follow them. Before: the limit
    # 3.5 uncertainties off, the order 3.22 +/- 0.04.
    ("rk3", 22.7171, range(8, 83), 3, 0),
    # h lambda from 3.4 down to 0.37 in 42 rows: the 38 kept leave a misfit
    # whose 8 turns the runs test takes for noise's. Before it was seen by
    # how little it bends: the order 3.24 +/- 0.05, the limit 2.2
    # uncertainties off.
    ("rk3", 17.0007, range(5, 47), 3, 0),
    # h lambda from 2.7 down to 0.41: the 48 rows kept, from 1.8 down, run
    # smooth off the law, and a fit with more corrections, whose order is
    # its own, moves the limit. Before, held at the fewer corrections'
    # order as noise would allow, it moved nothing: `limit 0.54041 +/-
    # 0.00008`, 1.4 uncertainties off.
    ("euler", 24.9372, range(11, 62), 1, 0),
], ids=["Kutta's RK3", "explicit Euler", "Heun, no row on the law",
        "Kutta's RK3 below its transient", "Kutta's RK3, few rows", "explicit Euler, few rows"])
def test_explicit_methods_past_their_stability_limit(method, stiffness, steps, order, left_out):
    h, values = stiff_end_values(method, stiffness, list(steps))
    fit = extrapolate(h, values)
    assert fit.coarse_left_out + (fit.lone_row > 0) >= left_out
    # A band that tells the limit to a few digits: measured 3e-8 to 3.2e-4.
    assert abs(fit.limit - math.cos(1.0)) <= fit.limit_uncertainty < 1e-3
    assert abs(fit.order - order) <= 3 * fit.order_uncertainty


def test_an_order_that_runs_up_to_the_highest_searched_is_refused():
    # Explicit Euler, h lambda from 2.5 down to 0.54, its oscillating
    # transient left out: the fit's order ran up to 32 (`order 32 +/- 2`),
    # where no method's lies.
    h, values = stiff_end_values("euler", 45.3774, list(range(18, 85)))
    with pytest.raises(ValueError, match=r"^the rows follow no law y0 \+ C h\^p that the fits "
                       r"can settle: the order fitted runs up to 32, the highest searched$"):
        extrapolate(h, values)


def test_rows_that_no_leading_term_leads_get_a_band_that_holds():
    # Backward Euler on the heat equation's slowest mode, u' = -pi^2 u to
    # t = 2, in M = 4 to 26 steps: pi^2 dt >= 0.76 in every row, where the
    # law's corrections, a series in pi^2 dt of radius 1, outweigh its
    # leading term. The fit with 4 corrections, whose leading term leads
    # not even the finest row, said `limit (1.9 +/- 0.2)e-08, order 3.03
    # +/- 0.06` for 2.7e-9 and 1.
    steps = np.arange(4, 27)
    values = (1 + math.pi**2 * 2 / steps) ** -steps.astype(float)
    fit = extrapolate(2 / steps, values)
    assert abs(fit.limit - math.exp(-2 * math.pi**2)) <= fit.limit_uncertainty
    assert abs(fit.order - 1) <= 3 * fit.order_uncertainty


@pytest.mark.parametrize("scale", [2.0**-40, 2.0**40])
@pytest.mark.parametrize("noise", [1e-6, 1e-4])
def test_values_in_other_units_give_the_same_fit_in_them(noise, scale):
    # Scaled by a power of 2 every value scales exactly: the fit must too,
    # its scatter in the values' units (at 2^40, rows scattered by 1e-6
    # were said to oscillate).
    h = 4 / np.arange(10, 400)
    values = 1 + 0.01 * h**2 + noise * np.random.default_rng(3).standard_normal(h.size)
    plain, scaled = extrapolate(h, values), extrapolate(h, scale * values)
    assert scaled.limit == scale * plain.limit
    assert scaled.limit_uncertainty == pytest.approx(scale * plain.limit_uncertainty, rel=1e-9)
    assert scaled.order == plain.order and scaled.rows == plain.rows


def smooth_misfit(x):
    """A misfit no law of the kind follows: a slow swing in log h."""
    return 1e-6 * np.sin(3 * np.log(x))


def noise(x):
    return 1e-6 * np.random.default_rng(5).standard_normal(x.size)


def relative_noise(x):
    """Noise that grows with the change: the fit bends to the coarse rows'
    and leaves the precise finest rows off to one side."""
    return 1e-4 * x**2 * np.random.default_rng(5).standard_normal(x.size)


ROUNDING = 0.05


def rounding(x):
    """The law rounded to ROUNDING, more than it changes by from row to row
    below x = 0.5: a sawtooth that runs smooth."""
    return np.round(x**2 / ROUNDING) * ROUNDING - x**2


@pytest.mark.parametrize("off, rounded_to, rows, octaves, corrections, counted", [
    (smooth_misfit, 1e-12, 200, 8, 0, True), (noise, 1e-12, 200, 8, 0, False),
    (relative_noise, 1e-12, 200, 8, 0, False), (rounding, ROUNDING, 200, 8, 0, False),
    # A fit of 7 figures to 24 rows leaves the swing's misfit 8 turns, as
    # many as noise of so few rows may: it bends too little to be noise.
    (smooth_misfit, 1e-12, 24, 2.3, 5, True), (noise, 1e-12, 24, 2.3, 5, False),
], ids=["smooth misfit", "noise", "relative noise", "rounding", "few rows' smooth misfit",
        "few rows' noise"])
def test_residuals_that_run_smooth_count_as_the_laws_misfit(off, rounded_to, rows, octaves,
                                                            corrections, counted):
    x = np.geomspace(1, 2.0**-octaves, rows)
    z = x**2 + off(x)
    shuffled = np.random.default_rng(2).permutation(x.size)  # rows in any order
    x, z = x[shuffled], z[shuffled]
    law = np.column_stack([np.ones(x.size)] + [x**(2 + j) for j in range(corrections + 1)])
    rest = z - law @ np.linalg.lstsq(law, z, rcond=None)[0]
    bounds = extrapolation.misfit(x, rest, rounded_to)
    assert bounds.any() == counted
    if counted:  # each row's own residual
        assert np.array_equal(bounds, np.abs(rest))


def test_the_finest_values_that_stop_changing_are_left_out_saying_so():
    # 30 halvings: from h = 2.4e-7 on, 2 + 0.3 h^2 is 2 to within 64 of its
    # doubles' spacing.
    h = 0.4 / 2.0 ** np.arange(30)
    fit = extrapolate(h, 2 + 0.3 * h**2 * (1 + 0.3 * h))
    assert fit.left_out == 9 and fit.smallest_h == h[20]
    assert repr(fit).endswith("9 finer rows left out (their values stop changing beyond their "
                              "rounding)>")
    assert abs(fit.limit - 2) <= fit.limit_uncertainty and abs(fit.order - 2) <= 1e-6
    # Where no values stop changing, none are said to.
    assert extrapolate(h[:12], 2 + 0.3 * h[:12]**2 * (1 + 0.3 * h[:12])).fine_why == ""
