"""The observed order and error constant of any series of step sizes and
errors, on series whose law is known, and how they are printed."""

import dataclasses
import math

import numpy as np
import pytest

import convergence_report
from convergence_report import formatting, order

# error = C h^p (1 + D h + E h^2 + F h^3): orders whole and not, constants
# large and small, corrections of either sign, the last beyond the model.
LAWS = [
    # p, C, D, E, F
    (1.5, 2.0, 0.3, -0.2, 0.05),
    (3.7, 0.05, 0.1, 0.2, -0.1),
    (2.0, 7.07122, 0.1627, -0.0226, 0.01),  # Heun's on the real problem, and a guess at F
    (4.0, 0.100735, 0.0551, -0.0601, 0.02),  # RK4's, likewise
    (1.0, 3.0, -0.5, 0.2, 0.1),
    (5.0, 0.01, 1.0, 0.5, 0.3),
]
# Rows as the study gives them, from h = 0.4, and a doubling series.
STEP_COUNTS = {"n = 10 to 399": np.arange(10, 400),
               "n = 10 to 1280, doubling": 10 * 2 ** np.arange(8),
               "n = 20 to 9999": np.arange(20, 10000)}


def law_errors(law, n):
    p, constant, d, e, f = law
    h = 4 / n
    return h, constant * h**p * (1 + d * h + e * h**2 + f * h**3)


@pytest.mark.parametrize("law", LAWS, ids=lambda law: f"p={law[0]}")
@pytest.mark.parametrize("rows", STEP_COUNTS, ids=str)
def test_the_order_and_constant_of_a_known_law_lie_within_their_uncertainty(law, rows):
    h, error = law_errors(law, STEP_COUNTS[rows])
    fitted = convergence_report.observed_order(h, error)
    p, constant = law[:2]
    # Within the uncertainty with room: 0.52 and 0.58 of it at most here.
    assert abs(fitted.order - p) <= 0.6 * fitted.uncertainty
    assert abs(fitted.constant - constant) <= 0.6 * fitted.constant_uncertainty
    if rows == "n = 20 to 9999":  # shorter series with large corrections: to 3e-3
        assert fitted.constant == pytest.approx(constant, rel=1e-3)
    # Measured, not a blanket figure: well below a unit of the order's
    # second decimal even for the shortest rows and largest corrections.
    assert 0 < fitted.uncertainty < 3e-3
    assert fitted.rows == h.size


@pytest.mark.parametrize("law", LAWS, ids=lambda law: f"p={law[0]}")
def test_the_corrections_are_modelled_not_fitted_into_the_order(law):
    """A plain slope of log error against log h over the same rows is off
    by the corrections' bias, many times the uncertainty stated here."""
    h, error = law_errors(law, STEP_COUNTS["n = 10 to 399"])
    plain_slope = np.polyfit(np.log(h), np.log(error), 1)[0]
    fitted = convergence_report.observed_order(h, error)
    assert abs(plain_slope - law[0]) > 3 * fitted.uncertainty
    assert abs(fitted.order - law[0]) < abs(plain_slope - law[0]) / 10


def test_the_uncertainty_grows_with_noise_in_the_errors():
    """Errors that scatter by 1% of themselves give an order known less
    well than the law alone allows, and still within what is stated."""
    h, error = law_errors(LAWS[3], STEP_COUNTS["n = 10 to 399"])
    exact = convergence_report.observed_order(h, error)
    noise = 1 + 1e-2 * np.random.default_rng(1).standard_normal(h.size)
    noisy = convergence_report.observed_order(h, error * noise)
    assert noisy.uncertainty > 10 * exact.uncertainty
    assert abs(noisy.order - 4.0) <= noisy.uncertainty


def test_the_rows_may_come_in_any_order_and_as_lists():
    h, error = law_errors(LAWS[0], STEP_COUNTS["n = 10 to 1280, doubling"])
    forward = convergence_report.observed_order(list(h), list(error))
    backward = convergence_report.observed_order(h[::-1], error[::-1])
    assert forward.order == pytest.approx(backward.order, abs=1e-12)
    assert forward.uncertainty == pytest.approx(backward.uncertainty, rel=1e-6)


@pytest.mark.parametrize("h, error, refused, message", [
    ([0.4, 0.2, 0.1, 0.05, 0.025], [1.0, 0.5, 0.25, 0.1, 0.05], order.TooFewRows,
     "5 rows are too few to measure an order: at least 6 are needed"),
    ([0.4] * 6, [1.0, 0.9, 0.8, 0.7, 0.6, 0.5], order.NarrowSpan,
     "the step sizes span 0.00 octaves (h from 0.4 to 0.4); at least 2 are needed to tell "
     "the order from its corrections"),
    (4 / np.arange(10, 20), [1.0] * 9 + [0.0], ValueError,
     "every error must be positive and finite: row 10 has 0.0"),
    (4 / np.arange(10, 20), [1.0] * 4 + [-1e-3] + [1.0] * 5, ValueError,
     "every error must be positive and finite: row 5 has -0.001"),
    (4 / np.arange(10, 20), [1.0] * 4 + [np.nan] + [1.0] * 5, ValueError,
     "every error must be positive and finite: row 5 has nan"),
    ([0.0] + [0.1] * 9, [1.0] * 10, ValueError,
     "every step size must be positive and finite: row 1 has 0.0"),
    ([0.1] * 10, [1.0] * 9, ValueError, "h and error must be sequences of the same length"),
])
def test_what_cannot_be_fitted_is_refused_saying_why(h, error, refused, message):
    with pytest.raises(refused) as raised:
        convergence_report.observed_order(h, error)
    assert str(raised.value) == message


def test_the_result_is_a_frozen_record():
    h, error = law_errors(LAWS[1], STEP_COUNTS["n = 10 to 399"])
    fitted = convergence_report.observed_order(h, error)
    assert isinstance(fitted, convergence_report.ObservedOrder)
    with pytest.raises(dataclasses.FrozenInstanceError):
        fitted.order = 4.0
    assert str(fitted) == (
        f"order {formatting.rounded(fitted.order, fitted.uncertainty)}, constant "
        f"{formatting.rounded(fitted.constant, fitted.constant_uncertainty)}")


# The calibration: random laws whose p and C are known, on every kind of
# series the function promises to answer (h spanning two octaves or more,
# 6 rows or more, relative noise up to 1e-4), seeded so that every run
# fits the same ones.
CALIBRATION_SEED = 20261216
CALIBRATION_LAWS = 1000  # of each kind of series


def calibration_series(rng, kind):
    """Step sizes: consecutive n from h <= 0.4 over 2 to 7 octaves,
    6 to 15 halvings, or 8 to 199 random h over 2 to 12 octaves."""
    if kind == "consecutive n":
        first = int(rng.integers(10, 60))
        return 4 / np.arange(first, int(first * 2 ** rng.uniform(2, 7)) + 1)
    if kind == "halvings":
        return rng.uniform(0.05, 0.4) / 2.0 ** np.arange(rng.integers(6, 16))
    largest, octaves = rng.uniform(0.05, 0.4), rng.uniform(2, 12)
    h = largest / 2 ** rng.uniform(0, octaves, rng.integers(8, 200))
    h[:2] = largest, largest / 2**octaves
    return h


def calibration_law(rng, h, first_correction=lambda h: h):
    """p from 0.5 to 6, C over 7 decades, four corrections from -1 to 1
    (the first h, or what `first_correction` makes of h; then h^2, h^3 and
    h^4), and no noise in a third of the laws, else relative noise from
    1e-8 to 1e-4: (p, C, errors)."""
    p, constant = rng.uniform(0.5, 6), 10 ** rng.uniform(-3.5, 3.5)
    corrections = rng.uniform(-1, 1, 4)
    factor = 1 + corrections[0] * first_correction(h) + sum(
        correction * h**power for power, correction in enumerate(corrections[1:], 2))
    noise = 0.0 if rng.random() < 1 / 3 else 10 ** rng.uniform(-8, -4)
    return p, constant, constant * h**p * factor * (1 + noise * rng.standard_normal(h.size))


def coverage(kind, first_correction=lambda h: h, laws=CALIBRATION_LAWS):
    """For `laws` random laws on series of `kind`: the share whose order
    and constant both lie within their uncertainty of the truth, and the
    largest distance from the truth in uncertainties."""
    rng = np.random.default_rng([CALIBRATION_SEED, len(kind)])
    distances = []
    for _ in range(laws):
        h = calibration_series(rng, kind)
        p, constant, error = calibration_law(rng, h, first_correction)
        fitted = order.observed_order(h, error)
        distances.append(max(abs(fitted.order - p) / fitted.uncertainty,
                             abs(fitted.constant - constant) / fitted.constant_uncertainty))
    return np.mean(np.array(distances) <= 1), max(distances)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("kind", ["consecutive n", "halvings", "random h"])
def test_the_uncertainty_holds_the_truth_of_random_laws(kind):
    """At least 98% covered, no miss beyond 3 uncertainties, none refused
    (measured: 100% of each kind, the farthest 0.94 uncertainties away)."""
    covered, farthest = coverage(kind)
    assert covered >= 0.98 and farthest <= 3


@pytest.mark.filterwarnings("error")
def test_scattered_rows_are_covered_at_the_same_rate_not_at_one_sigma():
    """p = 2 on 16 halvings from h = 0.4, each error scattered by 1e-3 of
    itself: the scatter counts at 99%, as Student's t gives it (measured:
    all of these 400, the farthest 0.86 uncertainties away; with one
    standard error as the floor, 89%, the farthest 3.1 away)."""
    rng = np.random.default_rng(CALIBRATION_SEED)
    h = 0.4 / 2.0 ** np.arange(16)
    distances = []
    for _ in range(400):
        corrections = rng.uniform(-1, 1, 4)
        error = h**2 * (1 + sum(correction * h**power
                                for power, correction in enumerate(corrections, 1)))
        fitted = order.observed_order(h, error * (1 + 1e-3 * rng.standard_normal(h.size)))
        distances.append(abs(fitted.order - 2) / fitted.uncertainty)
    assert np.mean(np.array(distances) <= 1) >= 0.98 and max(distances) <= 3


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("kind, first_correction, least", [
    ("consecutive n", np.sqrt, 0.84),
    ("halvings", np.sqrt, 0.97),
    ("random h", np.sqrt, 0.8),
    ("consecutive n", lambda h: h * np.log(h), 0.93),
    ("halvings", lambda h: h * np.log(h), 0.98),
    ("random h", lambda h: h * np.log(h), 0.95),
], ids=["sqrt_h_consecutive", "sqrt_h_halvings", "sqrt_h_random", "h_log_h_consecutive",
        "h_log_h_halvings", "h_log_h_random"])
def test_a_first_correction_the_model_lacks_widens_the_uncertainty(kind, first_correction,
                                                                   least):
    """Where a correction of that shape fits the rows clearly better than
    h^3, and where the estimates drift as the coarse octaves are dropped,
    the uncertainty grows: the coverage docs/report.md states (measured on
    these 400 laws: 86%, 99%, 84%, 95%, 100%, 97%; without the other
    shapes, h^0.5 on random h falls to 43%)."""
    covered, _ = coverage(kind, first_correction, laws=400)
    assert covered >= least


def test_the_uncertainty_is_not_bought_by_inflating_it():
    """Noise-free laws with corrections of either sign: on n = 10 to 9999
    the median uncertainty of p stays below 2e-4 (measured 1.0e-4), and on
    n = 10 to 300 with corrections of 0.5 it is about twice p's true
    error."""
    rng = np.random.default_rng(CALIBRATION_SEED)
    h = 4 / np.arange(10, 10000)
    uncertainties = [order.observed_order(h, calibration_law(rng, h)[2]).uncertainty
                     for _ in range(20)]
    assert np.median(uncertainties) < 2e-4
    h = 4 / np.arange(10, 301)
    fitted = order.observed_order(h, h**4 * (1 + 0.5 * h + 0.5 * h**2))
    assert 5e-4 < abs(fitted.order - 4) < fitted.uncertainty < 1.3e-3


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("n", [np.arange(47, 57), np.arange(10, 39), 10 * 2 ** np.arange(2)],
                         ids=["n_47_to_56", "n_10_to_38", "two_rows"])
def test_series_under_two_octaves_are_refused(n):
    h = 4 / n
    with pytest.raises(ValueError) as refused:
        order.observed_order(h, 0.94 * h**1.95 * (1 + 0.3 * h + 0.85 * h**2))
    assert isinstance(refused.value, (order.NarrowSpan, order.TooFewRows))
    assert "\n" not in str(refused.value)


H, ERROR = 4 / np.arange(10, 100), (4 / np.arange(10, 100)) ** 2


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("h, error, error_bound, message", [
    (H, ERROR, -1e-3, "error_bound must be a real number from 0 to below the smallest error "
     "(0.00163), not -0.001"),
    (H, ERROR, math.inf, "not inf"),
    (H, ERROR, math.nan, "not nan"),
    (H, ERROR, 0.002, "not 0.002"),
    (H, ERROR, True, "not True"),
    (H, ERROR, 1e-9j, "not 1e-09j"),
    (H, ERROR, "0", "not '0'"),
    (H > 0.1, ERROR, 0.0, "h must be real numbers, not booleans"),
    (H, ERROR.astype(complex), 0.0, "error must be real numbers, not complex numbers"),
    (H.astype(str), ERROR, 0.0, "h must be real numbers, not values of type <U"),
    ([H], [ERROR], 0.0, "h must be a sequence of numbers, one per row"),
    (np.full(90, 0.1), ERROR, 0.0, "the step sizes span 0.00 octaves"),
    (H * 1e-300, ERROR * 1e300, 0.0, "the order or the constant is beyond what a double "
     "holds"),
], ids=["bound_negative", "bound_infinite", "bound_nan", "bound_above_an_error",
        "bound_boolean", "bound_complex", "bound_text", "h_boolean", "error_complex",
        "h_text", "two_dimensions", "h_all_equal", "constant_overflows"])
def test_every_bad_input_is_refused_in_one_line(h, error, error_bound, message):
    with pytest.raises(ValueError) as refused:
        order.observed_order(h, error, error_bound)
    assert message in str(refused.value) and "\n" not in str(refused.value)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("scale, constant", [(1e-200, 1.0), (1e250, 1.0), (1.0, 1e-30),
                                             (1.0, 1e30)])
def test_any_size_of_step_or_constant_fits_quietly_and_prints_short(scale, constant):
    """Powers of h are taken in units of the largest h, so none overflows
    or underflows; figures beyond 1e-4 to 1e6 share an exponent."""
    h = scale * 4 / np.arange(10, 200)
    law = order.observed_order(h, constant * h * (1 + 0.3 * h / scale))
    assert abs(law.order - 1) <= law.uncertainty < 1e-4
    # C is h's coefficient at h = 1, far outside rows of h = 1e-200.
    assert abs(law.constant - constant) <= law.constant_uncertainty
    assert law.constant_uncertainty < (0.1 if scale != 1 else 1e-3) * constant
    assert len(str(law)) <= 80 and "+/-" in str(law)
