"""The observed order and error constant of any series of step sizes and
errors, on series whose law is known, and how they are printed."""

import dataclasses

import numpy as np
import pytest

import convergence_report
from convergence_report import order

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
    ([0.4] * 6, [1.0, 0.9, 0.8, 0.7, 0.6, 0.5], order.TooFewRows,
     "the step sizes take too few distinct values to fit 4 coefficients"),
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
    assert str(fitted) == (f"order {order.rounded(fitted.order, fitted.uncertainty)}, constant "
                           f"{order.rounded(fitted.constant, fitted.constant_uncertainty)}")


@pytest.mark.parametrize("value, uncertainty, text", [
    (4.0000098, 4.3e-5, "4.00001 +/- 0.00005"),
    (4.0000098, 5e-5, "4.00001 +/- 0.00005"),  # exactly one digit: not rounded up further
    (2.0, 9.7e-5, "2.0000 +/- 0.0001"),  # rounds up into the next decimal
    (2.0012, 0.0031, "2.001 +/- 0.004"),
    (3.7, 0.4, "3.7 +/- 0.4"),
    (1234.6, 37.0, "1235 +/- 37"),  # no decimals: the whole uncertainty, rounded up
    (-0.00004, 0.001, "0.000 +/- 0.001"),  # no negative zero
    (2.0, 0.0, "2.0000000000000000 +/- 0.0000000000000005"),  # a double's own rounding
])
def test_a_figure_is_printed_to_the_decimals_its_uncertainty_supports(value, uncertainty, text):
    assert order.rounded(value, uncertainty) == text
