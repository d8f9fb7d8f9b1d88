"""Which rows follow the law: coarse rows not yet on it and a round-off
floor at the finest left out, each said so, on seeded families whose
truth is known, and on users' series as they come (real explicit solvers
near their stability limit, an RK4 run to round-off, zeros at the fine
end, n passed for h). docs/report.md's table of coverage states what these
measure."""

import functools
import math
import itertools
import types

import numpy as np
import pytest

from calibration import distance
from test_calibration import floor_laws
from convergence_report import extrapolate, law_rows, observed_order, sweeps
from convergence_report.law_rows import lone_row

SEED = 20270101


def coarse_laws(laws=128):
    """e = C h^p g(h / h0), g = sqrt(1 + x^m) or 1 / (1 + x^m), m from 1
    to 4, h0 from half an octave below the coarsest h to 2.5 octaves above
    the finest: consecutive n over 4 to 8 octaves, or 10 to 17 halvings."""
    rng = np.random.default_rng([SEED, 1])
    for index in range(laws):
        if index % 2:
            h = rng.uniform(0.1, 0.4) / 2.0 ** np.arange(rng.integers(10, 18))
        else:
            first = int(rng.integers(10, 60))
            h = 4 / np.arange(first, int(first * 2 ** rng.uniform(4, 8)) + 1)
        p, constant, m = rng.uniform(0.5, 6), 10 ** rng.uniform(-2, 2), rng.uniform(1, 4)
        h0 = h.max() / 2 ** rng.uniform(0.5, np.log2(h.max() / h.min()) - 2.5)
        x = (h / h0)**m
        shape = np.sqrt(1 + x) if index % 4 < 2 else 1 / (1 + x)
        yield h, constant * h**p * shape, p, constant


def rising_floor_laws(laws=250):
    """The model's laws on consecutive n over 4 to 9 octaves, plus
    round-off that grows as 1/h, times |N(0, 1)|, equal to the law where
    30% to 90% of the rows are coarser."""
    rng = np.random.default_rng([SEED, 3])
    for _ in range(laws):
        first = int(rng.integers(10, 60))
        h = 4 / np.arange(first, int(first * 2 ** rng.uniform(4, 9)) + 1)
        p, constant = rng.uniform(0.5, 6), 10 ** rng.uniform(-2, 2)
        corrections = rng.uniform(-1, 1, 3)
        law = constant * h**p * (1 + sum(c * h**k for k, c in enumerate(corrections, 1)))
        crossing = h[int(rng.uniform(0.3, 0.9) * h.size)]
        level = constant * crossing**(p + 1)
        yield h, law + level / h * np.abs(rng.standard_normal(h.size)), p, constant


ORDERS = {"Euler": 1, "midpoint": 2, "Heun": 2, "RK3": 3, "RK4": 4}


def stepped_ends(method, slope, n, end):
    """(h, y(end)) after n steps of an explicit method on y' = slope(t, y),
    y(0) = 1, all n at once."""
    n = np.asarray(n)
    h = end / n
    t, y = np.zeros(n.size), np.ones(n.size)
    for index in range(int(n.max())):
        going = n > index
        k, s, v = h[going], t[going], y[going]
        k1 = slope(s, v)
        if method == "Euler":
            v = v + k * k1
        elif method == "midpoint":
            v = v + k * slope(s + k / 2, v + k / 2 * k1)
        elif method == "Heun":
            v = v + k * (k1 + slope(s + k, v + k * k1)) / 2
        elif method == "RK3":
            k2 = slope(s + k / 2, v + k / 2 * k1)
            v = v + k * (k1 + 4 * k2 + slope(s + k, v - k * k1 + 2 * k * k2)) / 6
        else:
            k2 = slope(s + k / 2, v + k / 2 * k1)
            k3 = slope(s + k / 2, v + k / 2 * k2)
            v = v + k * (k1 + 2 * k2 + 2 * k3 + slope(s + k, v + k * k3)) / 6
        y[going], t[going] = v, s + k
    return h, y


def explicit(method, stiffness, n, end=2.0):
    """|y(end) - cos(end)| after n steps of an explicit method on
    y' = -stiffness (y - cos t) - sin t, y(0) = 1, all n at once."""
    def slope(t, y):
        return -stiffness * (y - np.cos(t)) - np.sin(t)

    h, y = stepped_ends(method, slope, n, end)
    return h, np.abs(y - np.cos(end))


def summary(laws):
    """The distances of the answered laws (p alone where C is None), and
    the refusals' texts."""
    distances, refusals, negative = [], [], 0
    for h, errors, p, constant in laws:
        try:
            fitted = observed_order(h, errors)
        except ValueError as refused:
            refusals.append(str(refused))
            continue
        negative += fitted.order < 0
        distances.append(distance(fitted, p, constant) if constant is not None
                         else abs(fitted.order - p) / fitted.uncertainty)
    return np.array(distances), refusals, negative


@pytest.mark.filterwarnings("error")
def test_coarse_rows_not_yet_on_the_law_are_left_out_never_taken_for_a_floor():
    """Every law answered, none said to level off; at least 98% covered,
    none beyond 3 uncertainties (measured: 128 of 128, the farthest 0.59
    away)."""
    distances, refusals, _ = summary(coarse_laws())
    assert refusals == []
    assert np.mean(distances <= 1) >= 0.98 and distances.max() <= 3


@pytest.mark.filterwarnings("error")
def test_a_floor_that_rises_as_h_shrinks_is_found():
    """No answer beyond 3 uncertainties, no negative order; each refusal
    names the floor, and hardly any says it levels off, as these rise
    (measured: 231 of 250 answered, 100% covered, the farthest 0.83
    away; 19 refused, their rows above the floor spanning under 2
    octaves or settling no order with it as a bound, 1 of them said to
    level off: its finest rows' slope tells no rise)."""
    distances, refusals, negative = summary(rising_floor_laws())
    assert negative == 0 and distances.size >= 230
    assert np.mean(distances <= 1) >= 0.98 and distances.max() <= 3
    assert all(refusal.startswith(("the errors level off at about ",
                                   "the errors rise as h shrinks at about ",
                                   "the errors stand on a floor at about ",
                                   "the errors fall at the coarsest rows, then stop"))
               for refusal in refusals)
    assert sum("level off" in refusal for refusal in refusals) <= 1


def test_a_floor_whose_rows_tell_no_slope_is_said_to_be_held_level():
    """A rising floor whose rows stand above the law over under half an
    octave tells no slope: its bound is level at its highest, and the
    refusal says so rather than that the rows above what it adds are few
    (this law's rows lie within 10% of the law over 3.6 octaves)."""
    h, errors, *_ = next(itertools.islice(rising_floor_laws(), 146, None))
    with pytest.raises(ValueError) as refused:
        observed_order(h, errors)
    assert str(refused.value).startswith("the errors stand on a floor at about ")
    assert "and the rows 3 times above what it can add (held level: its rows tell no slope) " \
        "span 1." in str(refused.value)
    assert str(refused.value).endswith(" octaves, under 2: too few rows follow the law")


@pytest.mark.parametrize("floor, order, uncertainty, slope", [
    (lambda h: np.full(h.size, 2e-5), 1.4, 0.7, 0.0),  # level, the law off by its uncertainty
    (lambda h: 2e-7 / h, 2.0, 0.01, -1.0),  # rising as 1/h, the law sure
])
def test_a_floors_slope_is_told_beyond_what_the_laws_uncertainty_makes(floor, order,
                                                                       uncertainty, slope):
    """What a floor adds is the errors less the law extrapolated below its
    window: a law off by its own uncertainty makes a level floor seem to
    slope (by 0.78 here), so no slope is told; a sure law's rising floor
    keeps its slope."""
    h, start = 4 / np.arange(400, 1601), 0.01
    law = types.SimpleNamespace(order=order, uncertainty=uncertainty,
                                constant=start**2 / start**order)  # through the truth at start
    told = law_rows.floor_slope(*law_rows.added_trend(h, h**2 + floor(h), law, start))
    assert told == pytest.approx(slope, abs=1e-9)


@pytest.mark.parametrize("law, message", [
    (193, "the errors level off at about 4.46e-06 below h = 0.00372, and the rows 3 times above "
          "what it can add span 4.29 octaves, but settle no order with it as a bound"),
    (278, "the errors stand on a floor at about 0.0353 below h = 0.0027, and the rows 3 times "
          "above that span 2.46 octaves, but settle no order with it as a bound: order -4 +/- 39"),
    # The window's own fit: no growth told, so no "fall, then stop" either.
    (190, "the errors level off at about 0.000609 below h = 0.00363, and the rows kept above "
          "what it can add span 4.61 octaves, but settle no order with it as a bound: order "
          "-1 +/- 69"),
])
def test_rows_above_a_floor_that_span_2_octaves_are_not_said_to_be_too_few(law, message):
    """Where the rows above what a floor can add span 2 octaves or more, yet
    with it as a bound settle no order, the refusal says that, not that
    they span under 2 octaves."""
    h, errors, *_ = next(itertools.islice(floor_laws(), law, None))
    with pytest.raises(ValueError) as refused:
        observed_order(h, errors)
    assert str(refused.value) == message


@functools.lru_cache(maxsize=None)
def stiff_series():
    """Each method at stiffness 3, 9, 27 and 81, n = 10 or 20 times 2^k,
    k = 0 to 8: the coarsest steps beyond the stability limit (stiffness
    times h up to 16)."""
    series = []
    for method, p in ORDERS.items():
        for stiffness in (3, 9, 27, 81):
            for first in (10, 20):
                h, errors = explicit(method, stiffness, first * 2 ** np.arange(9))
                series.append((method, stiffness, h, errors, p))
    return series


def test_explicit_methods_near_the_stability_limit_are_answered_and_covered():
    """Answered wherever 6 rows or more over 2 octaves have stiffness
    times h at most 0.5; p covered in at least 98% (measured: 40 of 40
    answered, every one covered)."""
    distances = []
    for method, stiffness, h, errors, p in stiff_series():
        stable = stiffness * h <= 0.5
        try:
            fitted = observed_order(h, errors)
        except ValueError:
            assert not (np.count_nonzero(stable) >= 6
                        and np.log2(h[stable].max() / h[stable].min()) >= 2), (method, stiffness)
            continue
        distances.append(abs(fitted.order - p) / fitted.uncertainty)
    assert np.mean(np.array(distances) <= 1) >= 0.98


def test_eulers_method_past_its_stability_limit_leaves_those_rows_out():
    """Euler with stiffness 81, n = 10 to 2560 by half octaves: the rows
    with stiffness times h above 2 grow without bound; answered from
    rows below 4, 1 within the uncertainty, the coarse rows said left out."""
    n = np.unique(np.round(10 * 2 ** (np.arange(17) / 2)).astype(int))
    h, errors = explicit("Euler", 81, n)
    fitted = observed_order(h, errors)
    assert abs(fitted.order - 1) <= fitted.uncertainty
    assert 81 * fitted.largest_h < 4 and fitted.coarse_left_out > 0
    assert "coarser rows left out (not yet on the law" in repr(fitted)


@functools.lru_cache(maxsize=None)
def rk4_to_round_off(stiffness):
    """RK4 with n = 10 to 6000 steps, every error: on the study's problem
    (stiffness None) or on explicit()'s."""
    n = np.arange(10, 6001)
    if stiffness is None:
        return n, 4 / n, np.abs(sweeps.reference_value()
                                - sweeps.stepped_end_values(sweeps.rk4_step, 6000)[9:])
    return (n, *explicit("RK4", stiffness, n))


def test_rk4_run_to_round_off_leaves_the_floor_out_zeros_and_all():
    """The study's problem, exact zeros among the finest rows: answered,
    4 within the uncertainty, the finer rows said to stand on a floor."""
    n, h, errors = rk4_to_round_off(None)
    assert np.any(errors[n > 1000] == 0)
    fitted = observed_order(h, errors)
    assert abs(fitted.order - 4) <= fitted.uncertainty
    assert fitted.left_out + fitted.rows + fitted.coarse_left_out == n.size
    assert "finer rows left out (their errors " in repr(fitted)


@pytest.mark.parametrize("stiffness", [None, 1, 3, 9])
def test_rk4_run_to_round_off_is_as_tight_as_a_cut_by_hand(stiffness):
    """Within 3 times the tightest cut by hand at n <= 50, 100, ..., 1600,
    chosen knowing the answer, and covering 4 (measured: 1.6 to 2.2
    times)."""
    n, h, errors = rk4_to_round_off(stiffness)
    rows = errors > 0
    fitted = observed_order(h[rows], errors[rows])
    by_hand = [observed_order(h[rows & (n <= last)], errors[rows & (n <= last)]).uncertainty
               for last in 50 * 2 ** np.arange(6)]
    assert abs(fitted.order - 4) <= fitted.uncertainty <= 3 * min(by_hand)


@pytest.mark.parametrize("h, errors, message", [
    # n passed for h: errors that grow with "h".
    (np.arange(10.0, 400.0), (4 / np.arange(10.0, 400.0))**2, "the errors grow as h shrinks "
     "(order -2.0000000 +/- 0.0000002 over h 10 to 399 (5.31 octaves)): they do not converge; "
     "every h is a whole number: is it the number of steps, not the step size?"),
    # A flat floor above which the rows span under 2 octaves.
    (4 / np.arange(10, 227), (4 / np.arange(10, 227))**4 + 1e-4, "the errors level off at "
     "about 0.000106 below h = 0.05, and the rows 3 times above that span 1.67 octaves, "
     "under 2: too few rows follow the law"),
    # Errors that neither fall nor grow by more than their scatter tells.
    (4 / np.arange(10, 400), (4 / np.arange(10, 400))**-0.02 * np.exp(
        0.1 * np.random.default_rng(1).standard_normal(390)),
     "the rows leave the order unsettled: order -0.02 +/- 0.07"),
])
def test_what_does_not_converge_is_refused_saying_so(h, errors, message):
    with pytest.raises(ValueError) as refused:
        observed_order(h, errors)
    assert str(refused.value) == message


def across_a_sign_change(turn):
    """|h^2 (1 - h / turn)| on n = 10 to 1000, the zero at h = turn left
    out: the coarse rows grow like h^3, the finest fall like h^2."""
    h = 4 / np.arange(10, 1001)
    errors = np.abs(h**2 * (1 - h / turn))
    return h[errors > 0], errors[errors > 0]


@pytest.mark.parametrize("h, errors, slopes", [
    # A physical floor, a h^2 + B, that the rows run onto but never reach:
    # every row within 1% of a h^2 down to n = 173.
    (1 / np.arange(10, 2000), 0.3 / np.arange(10, 2000)**2 + 1e-7, (2.00, 1.03)),
    (*across_a_sign_change(0.02), (3.13, 1.69)),
    (*across_a_sign_change(0.01), (3.06, 1.09)),
], ids=["physical_floor", "sign_change_at_0.02", "sign_change_at_0.01"])
def test_an_unsettled_order_says_the_slopes_at_both_ends(h, errors, slopes):
    """No fit of all the rows settles an order (its figures are the fits'
    to say, beyond a double's reach in the sign changes); the refusal says
    the errors' slopes at both ends, which tell why."""
    with pytest.raises(ValueError) as refused:
        observed_order(h, errors)
    assert str(refused.value).startswith("the rows leave the order unsettled: order ")
    assert str(refused.value).endswith(
        f"; the errors' slope in log-log is {slopes[0]:.2f} over the coarsest 2 octaves but "
        f"{slopes[1]:.2f} over the finest half octave: no one power of h follows them")


def test_a_smooth_change_of_slope_is_never_a_floor():
    """C h^2 sqrt(1 + (h/h0)^4) on n = 10 to 2000: the coarse rows steepen
    to h^4; the finest rows follow h^2, and none is left out as a floor."""
    h = 4 / np.arange(10, 2001)
    fitted = observed_order(h, h**2 * np.sqrt(1 + (h / 0.05)**4))
    assert abs(fitted.order - 2) <= fitted.uncertainty
    assert fitted.left_out == 0


# One row off the law of all the others -------------------------------------

LONE_N = np.arange(10, 120)
LONE_H = 4 / LONE_N
LONE_ERRORS = 0.1 * LONE_H**4 * (1 + 0.3 * LONE_H)
LONE_VALUES = 3 + 0.7 * LONE_H**2 * (1 + 0.2 * LONE_H)


def with_row(column, place, value):
    changed = column.copy()
    changed[place] = value
    return changed


@pytest.mark.parametrize("place", [0, 50, LONE_N.size - 1], ids=["coarsest", "middle", "finest"])
@pytest.mark.parametrize("fit, column, off, field", [
    (observed_order, LONE_ERRORS, lambda e: e * 1e6, "lone_factor"),
    (extrapolate, LONE_VALUES, lambda v: 3.0, "lone_off"),  # a value cut to its first digits
], ids=["errors", "values"])
def test_a_lone_row_is_left_out_and_named_wherever_it_stands(fit, column, off, field, place):
    result = fit(LONE_H, with_row(column, place, off(column[place])))
    alone = fit(np.delete(LONE_H, place), np.delete(column, place))
    assert result.lone_row == place + 1 and getattr(result, field) != 0
    assert (result.order, result.uncertainty if fit is observed_order else
            result.limit_uncertainty) == (alone.order, alone.uncertainty if fit is observed_order
                                          else alone.limit_uncertainty)
    assert f"row {place + 1} (" in repr(result) and not result.given[2][place]


def test_no_lone_row_in_noise_or_on_a_floor():
    rng = np.random.default_rng(61)
    x = np.log(LONE_H)
    found = [lone_row(x, np.log(LONE_ERRORS * (1 + 0.01 * rng.standard_normal(x.size))),
                      math.log(2)) for _ in range(300)]
    found += [lone_row(x, LONE_VALUES + 1e-7 * rng.standard_normal(x.size), 1e-13)
              for _ in range(300)]
    floor = 2e-7 * (1 + 0.3 * rng.random((300, x.size)))  # the finest 20 or so rows
    found += [lone_row(x, np.log(np.maximum(LONE_ERRORS, one)), math.log(2)) for one in floor]
    assert found.count(None) == len(found)
    # Below the least a row must stand off, it is no lone row.
    assert lone_row(x, np.log(with_row(LONE_ERRORS, 50, LONE_ERRORS[50] * 1.5)),
                    math.log(2)) is None


# Errors that wobble with the grid, and a solver stopped at a tolerance --------


def kink_errors(kink, n):
    """RK4 on y' = -y + |t - kink|, y(0) = 1, to t = 1 (a kink between
    grid nodes), in each number of steps `n`: (h, |error|)."""
    h, y = stepped_ends("RK4", lambda t, y: -y + np.abs(t - kink), n, 1.0)
    # Below the kink y = kink + 1 - t - kink e^-t; above it,
    # t - kink - 1 + (y(kink) + 1) e^-(t - kink).
    at_kink = 1.0 - kink * math.exp(-kink)
    return h, np.abs(y - (-kink + (at_kink + 1) * math.exp(kink - 1)))


def wobbling_laws():
    """(h, errors, p): RK4 with a kink at 0.3 to 0.8, n from 10 to 20 over
    3 to 5 octaves (p = 2), 60 series; then |h^p cos(a / h + b)|, p 1 to 6,
    a 0.1 to 2, h = 4 / n over 3 to 6 octaves, 100 series."""
    rng = np.random.default_rng([SEED, 61, 1])
    for _ in range(60):
        kink, first = rng.uniform(0.3, 0.8), int(rng.integers(10, 21))
        yield (*kink_errors(kink, np.arange(first, int(first * 2 ** rng.uniform(3, 5)) + 1)),
               2.0)
    for _ in range(100):
        p, a, b, first = rng.uniform(1, 6), rng.uniform(0.1, 2), rng.uniform(0, math.pi), int(
            rng.integers(10, 21))
        h = 4.0 / np.arange(first, int(first * 2 ** rng.uniform(3, 6)) + 1)
        yield h, np.abs(h**p * np.cos(a / h + b)), p


WOBBLE_H = 4 / np.arange(10, 971)
SLOW_WOBBLE_H = 4 / np.arange(12, 675)


@pytest.mark.parametrize("h, errors, order", [
    # RK4 on y' = -y + |t - 1/sqrt(2)|, n = 10 to 170: the errors fall from
    # 3.2e-5 to 5.6e-8 along h^2, scattered by where the kink falls.
    (*kink_errors(1 / math.sqrt(2), np.arange(10, 171)), 2.0),
    # |h^5 cos(0.688 / h + 1)| on n = 10 to 970: every row below h^5.
    (WOBBLE_H, np.abs(WOBBLE_H**5 * np.cos(0.688 / WOBBLE_H + 1)), 5.0),
    # A slow wobble, |h^4.413 cos(0.1464 / h + 1.387)| on n = 12 to 674:
    # the finest half octave's errors stand 1.6 times above the law of the
    # coarser rows at the median, under the 2.1 times its peaks reach, and
    # their own slope is too unsure to tell from the law's fall. They were
    # a floor: `order 2 +/- 3`, 380 finer rows left out.
    (SLOW_WOBBLE_H, np.abs(SLOW_WOBBLE_H**4.413 * np.cos(0.1464 / SLOW_WOBBLE_H + 1.387)),
     4.413),
], ids=["kink", "sign_change", "slow_wobble"])
def test_errors_that_wobble_under_a_falling_envelope_stand_on_no_floor(h, errors, order):
    fitted = observed_order(h, errors)
    assert fitted.left_out == 0 and fitted.floor == "" and "floor" not in repr(fitted)
    assert abs(fitted.order - order) <= fitted.uncertainty


def test_errors_that_wobble_with_the_grid_as_measured():
    """A kink between nodes and a sign change taken in absolute value: their
    envelope falls at the order (measured: 156 of 160 answered, the kink's
    60 of 60, every one covered, the farthest 0.82 off; a floor named in 1
    answer and 4 refusals, where a few of the finest rows rise or stay
    level with the wobble, though none is wanted)."""
    distances, floors = [], 0
    for h, errors, p in wobbling_laws():
        try:
            fitted = observed_order(h, errors)
        except ValueError as refused:
            floors += "floor" in str(refused)
            continue
        distances.append(abs(fitted.order - p) / fitted.uncertainty)
        floors += "floor" in repr(fitted)
    assert len(distances) >= 156 and max(distances) <= 1
    assert floors <= 5


def trapezoid_ends(n, tolerance=None, end=2.0):
    """y(end) of y' = -2y + sin y + cos t, y(0) = 1, by the trapezoid rule
    in each number of steps `n`: each step's equation solved by a
    fixed-point iteration stopped at a change below `tolerance`, or by
    Newton's method to the last bits (None)."""
    def slope(s, v):
        return -2 * v + np.sin(v) + np.cos(s)

    h = end / n
    y, t = np.ones(n.size), np.zeros(n.size)
    for step in range(int(n.max())):
        going = step < n
        s, v, k = t[going], y[going], h[going]
        known = v + k / 2 * slope(s, v)
        z = v.copy()
        if tolerance is None:
            for _ in range(8):
                z = z - (z - known - k / 2 * slope(s + k, z)) / (1 - k / 2 * (np.cos(z) - 2))
        else:
            going_on = np.ones(z.size, bool)
            while going_on.any():
                size = k[going_on]
                new = known[going_on] + size / 2 * slope(s[going_on] + size, z[going_on])
                stopped = np.abs(new - z[going_on]) < tolerance
                z[going_on] = new
                going_on[np.flatnonzero(going_on)[stopped]] = False
        y[going], t[going] = z, (step + 1) * k
    return y


@functools.lru_cache(maxsize=None)
def trapezoid_exact():
    """y(2) of trapezoid_ends' problem: Newton-solved trapezoid steps in
    2^17 steps, less their error's h^2 law read off 2^16 of them."""
    fine, finer = trapezoid_ends(np.array([2**16, 2**17]))
    return finer + (finer - fine) / 3


@pytest.mark.parametrize("tolerance, steps", [(7.6e-8, range(18, 244)), (1.7e-8, range(12, 496))])
def test_coarse_rows_on_the_law_are_kept_where_no_window_settles_the_order(tolerance, steps):
    # The tolerance's ragged error, about 1e-3 of each, runs through every
    # row, and no window's fit settles p. A coarse cut whose own p is no
    # more settled than its move from the fit of every row tells no law
    # the coarse rows pull it off: they were cut (`order 3 +/- 18`, 33
    # rows; `order 7 +/- 8`, 84 rows), each within 0.2% of the
    # Newton-solved errors.
    n = np.array(steps)
    fitted = observed_order(2.0 / n, np.abs(trapezoid_ends(n, tolerance) - trapezoid_exact()))
    assert fitted.largest_h == 2.0 / n[0]
    assert abs(fitted.order - 2) <= fitted.uncertainty


def test_a_solver_stopped_at_a_tolerance_as_measured():
    """The trapezoid rule's fixed-point iteration stopped at 1e-11 to 1e-7,
    n from 10 to 20 over 3 to 5.5 octaves, 60 series: p = 2 covered in 59
    (measured); coarse rows that follow the law (within 0.2% of the
    Newton-solved errors) cut in none (2, each then settling little,
    `order 3 +/- 18` and `order 7 +/- 9`, before a coarse cut's move
    counted only beyond the cut's own uncertainty)."""
    rng = np.random.default_rng([SEED, 61, 3])
    covered, on_law_cut = 0, 0
    for _ in range(60):
        tolerance, first = 10 ** rng.uniform(-11, -7), int(rng.integers(10, 21))
        n = np.arange(first, int(first * 2 ** rng.uniform(3, 5.5)) + 1)
        errors = np.abs(trapezoid_ends(n, tolerance) - trapezoid_exact())
        fitted = observed_order(2.0 / n, errors)
        covered += abs(fitted.order - 2) <= fitted.uncertainty
        coarse = 2.0 / n > fitted.largest_h
        if coarse.any():
            law = np.abs(trapezoid_ends(n[coarse]) - trapezoid_exact())
            on_law_cut += bool(np.all(np.abs(errors[coarse] / law - 1) < 2e-3))
    assert covered >= 59 and on_law_cut == 0


# The tightest honest window -------------------------------------------------------


def tightest_window(h, errors):
    """The smallest uncertainty of p that a window of 3 octaves or more
    gives, its ends on half octaves from the finest h."""
    log_h = np.log2(h)
    span, tightest = log_h.max() - log_h.min(), math.inf
    for fine in np.arange(0, span - 3 + 1e-9, 0.5):
        for coarse in np.arange(fine + 3, span + 1e-9, 0.5):
            keep = (log_h >= log_h.min() + fine - 1e-12) & (log_h <= log_h.min() + coarse + 1e-12)
            try:
                tightest = min(tightest, observed_order(h[keep], errors[keep]).uncertainty)
            except ValueError:
                pass
    return tightest


@pytest.mark.parametrize("p, q, last, meet", [
    # The coarsest rows, h^4 leading there, stand 3.9 times above c h^3:
    # they were kept, and the answer was `3.00 +/- 0.03`.
    (3, 4, 750, 4.71),
    # The two terms meet 2.4 octaves above the finest 2 octaves, which
    # alone settle p: the cuts stopped at 5 octaves, `1.0000 +/- 0.0002`.
    (1, 3, 1000, 4.37),
], ids=["coarsest rows 3.9 times above the law", "the finest 2 octaves alone"])
def test_a_superconvergence_that_ends_gets_the_tightest_windows_answer(p, q, last, meet):
    h = 1.0 / np.arange(10, last + 1)
    cross = h.min() * 2**meet  # where c h^p = h^q
    errors = cross ** (q - p) * h**p + h**q
    fitted = observed_order(h, errors)
    assert abs(fitted.order - p) <= fitted.uncertainty
    assert fitted.uncertainty <= 10 * tightest_window(h, errors)
    assert fitted.largest_h < cross  # none of the rows h^q leads


def test_a_superconvergence_that_ends_as_measured():
    """e = c h^p + h^q, q = p + 1 or p + 2, p = 1, 2 or 3, the two terms
    equal 1.5 octaves or more inside the rows, n = 10 to 10 2^6 to 10 2^8,
    40 laws: every one answered and p covered; the answer within 10 times
    the tightest window of 3 octaves or more in 37 (measured: the median as
    wide, the 3 others 10 to 13 times; 33, the median 1.3 times, before
    rows 2 times above the law's leading term, not 4, were another law's
    and the cuts reached the finest 2 octaves; 32, the median 2.4 times,
    before a cut after one that another law's rows took needed only be
    tighter; 11, the median 2,200 times, before coarse rows that another
    law leads were left out), where every one is wanted. A guard that
    they get no worse until they are told."""
    rng = np.random.default_rng([SEED, 61, 4])
    covered, close = 0, 0
    for _ in range(40):
        h = 1.0 / np.arange(10, int(10 * 2 ** rng.uniform(6, 8)) + 1)
        cross = h.min() * 2 ** rng.uniform(1.5, math.log2(h.max() / h.min()) - 1.5)
        p = rng.choice([1.0, 2.0, 3.0])
        q = p + rng.choice([1.0, 2.0])
        errors = cross ** (q - p) * h**p + h**q
        fitted = observed_order(h, errors)
        covered += abs(fitted.order - p) <= fitted.uncertainty
        close += fitted.uncertainty <= 10 * tightest_window(h, errors)
    assert covered == 40 and close >= 37
