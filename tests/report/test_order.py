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
    # The same fits of rows in another order: equal but for round-off,
    # which the richest fits amplify (measured: 2.3e-6 of the uncertainty).
    assert forward.order == pytest.approx(backward.order, abs=1e-12)
    assert forward.uncertainty == pytest.approx(backward.uncertainty, rel=1e-4)
    assert str(forward) == str(backward)


@pytest.mark.parametrize("h, error, refused, message", [
    ([0.4, 0.2, 0.1, 0.05, 0.025], [1.0, 0.5, 0.25, 0.1, 0.05], order.TooFewRows,
     "5 rows are too few to measure an order: at least 6 are needed"),
    ([0.4], [1.0], order.TooFewRows, "1 row is too few to measure an order: at least 6 are "
     "needed"),
    ([0.4] * 6, [1.0, 0.9, 0.8, 0.7, 0.6, 0.5], order.NarrowSpan,
     "the step sizes span 0.00 octaves (h from 0.4 to 0.4); at least 2 are needed to tell "
     "the order from its corrections"),
    ([0.4, 0.1] * 3, [1.0, 0.07] * 3, order.TooFewRows,
     "2 distinct step sizes are too few to measure an order: at least 6 are needed"),
    # A zero among rows that follow the law is no round-off floor.
    (4 / np.arange(10, 60), (4 / np.arange(10, 60))**2 * (np.arange(50) != 20), ValueError,
     "every error must be positive and finite: row 21 has 0.0"),
    (4 / np.arange(10, 20), [1.0] * 4 + [-1e-3] + [1.0] * 5, ValueError,
     "every error must be positive and finite: row 5 has -0.001"),
    (4 / np.arange(10, 20), [1.0] * 4 + [np.nan] + [1.0] * 5, ValueError,
     "every error must be positive and finite: row 5 has nan"),
    ([0.0] + [0.1] * 9, [1.0] * 10, ValueError,
     "every step size must be positive and finite: row 1 has 0.0"),
    ([0.1] * 10, [1.0] * 9, ValueError, "h and error must be sequences of the same length"),
    # Just short of two octaves reads as short of them, never rounded up.
    (0.4 / 2 ** np.linspace(0, 1.99999, 10), np.arange(1.0, 11.0), order.NarrowSpan,
     "the step sizes span 1.99 octaves (h from 0.1 to 0.4); at least 2 are needed to tell "
     "the order from its corrections"),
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


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("n, law, p, constant", [
    (np.arange(17, 591), lambda h: h**2.36 * (1 + 0.02 * h**0.3 - 0.94 * h), 2.36, 1),
    (np.arange(23, 168),
     lambda h: h**2.39 * (1 - 0.05 * h**0.5 - 0.35 * h**2 + 0.83 * h**3 - 0.78 * h**4), 2.39,
     1),
    # 3.8 uncertainties off where the shape was weighed only in place of
    # the next power.
    (np.arange(10, 81), lambda h: 0.5 * h**2.5 * (1 + 0.5 * h**0.3 + 0.5 * h**2), 2.5, 0.5),
], ids=["h_to_the_0.3", "h_to_the_0.5", "h_to_the_0.3_beside_h_squared"])
def test_laws_a_little_outside_the_model_are_not_stated_tight_and_wrong(n, law, p, constant):
    """Noise-free laws with a correction of another shape, which the old
    fixed model stated 8.7 and 6.2 uncertainties off."""
    h = 4 / n
    fitted = order.observed_order(h, law(h))
    assert abs(fitted.order - p) <= fitted.uncertainty
    assert abs(fitted.constant - constant) <= fitted.constant_uncertainty


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("seed", range(4))
def test_a_shape_that_fewer_powers_show_widens_the_uncertainty(seed):
    """Relative noise 1e-6 on n = 54 to 248: the chosen powers follow the
    h^0.5 over the rows to within the noise, and only the fits with fewer
    powers show it. Without them: 3.5 to 5.2 uncertainties off."""
    h = 4 / np.arange(54, 249)
    law = 1.17 * h**5.24 * (1 - 0.37 * h**0.5 - 0.43 * h**2 - 0.19 * h**3 + 0.98 * h**4)
    noise = 1e-6 * np.random.default_rng(seed).standard_normal(h.size)
    fitted = order.observed_order(h, law * (1 + noise))
    assert abs(fitted.order - 5.24) <= fitted.uncertainty
    assert abs(fitted.constant - 1.17) <= fitted.constant_uncertainty


def test_masked_rows_are_left_out():
    h = 4 / np.arange(10, 100)
    error = 0.3 * h**2 * (1 + 0.2 * h)
    masked = np.ma.masked_array(np.r_[h, 0.0, 1.0], mask=[False] * h.size + [True, False])
    errors = np.ma.masked_array(np.r_[error, np.nan, 5.0], mask=[False] * (h.size + 1) + [True])
    assert order.observed_order(masked, errors) == order.observed_order(h, error)
    # A masked row's junk is never named; an unmasked one's is, by its row.
    errors.mask[-1] = False
    with pytest.raises(ValueError, match=r"^every error must be positive"):
        order.observed_order(masked, np.ma.masked_array(errors.data * -1, errors.mask))


# Columns as analysts hold them in pandas: (h, errors) from a frame of
# h = 4 / n and 0.3 h^2 (1 + 0.2 h) with row 4's error missing (None for a
# column kept as it is).
PANDAS_COLUMNS = {
    "float64, the missing error NaN": (None, "float64"),
    "nullable Float64, the missing error NA": ("Float64", "Float64"),
    "object columns of numbers": ("object", "object"),
    "h as an Index, errors nullable": ("index", "Float64"),
}


@pytest.mark.parametrize("h_kind, error_kind", PANDAS_COLUMNS.values(), ids=PANDAS_COLUMNS)
def test_pandas_columns_are_fitted_their_missing_rows_left_out(h_kind, error_kind):
    pandas = pytest.importorskip("pandas")
    h = 4 / np.arange(10, 100)
    error = 0.3 * h**2 * (1 + 0.2 * h)
    frame = pandas.DataFrame({"h": h, "error": error})
    frame.loc[3, "error"] = np.nan
    frame["error"] = frame["error"].astype(error_kind)
    if error_kind == "Float64":
        assert frame["error"].isna()[3] and frame["error"][3] is pandas.NA
    column = (frame["h"] if h_kind is None else pandas.Index(frame["h"]) if h_kind == "index"
              else frame["h"].astype(h_kind))
    kept = np.arange(h.size) != 3
    fitted = order.observed_order(column, frame["error"])
    assert fitted == order.observed_order(h[kept], error[kept])


@pytest.mark.parametrize("make, message", [
    (lambda frame: frame, "h must be one column of numbers, one per row, not a table"),
    (lambda frame: frame["h"] > 0, "h must be real numbers, not booleans"),
    (lambda frame: (frame["h"] > 0).astype("boolean"), "h must be real numbers, not booleans"),
    (lambda frame: frame["h"].astype(str) + " s", "h must be real numbers, not values of type "
     "object"),
])
def test_pandas_columns_of_other_things_are_refused_saying_what_they_hold(make, message):
    pandas = pytest.importorskip("pandas")
    h = 4 / np.arange(10, 100)
    frame = pandas.DataFrame({"h": h, "error": h**2})
    with pytest.raises(ValueError) as refused:
        order.observed_order(make(frame), frame["error"])
    assert str(refused.value) == message


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("share", [0.3, 1 - 1e-9])
def test_a_bound_up_to_the_smallest_error_gets_a_wide_finite_answer(share):
    """Errors known to within 0.3 of the smallest, or all but that: an
    answer, wide, never a refusal that blames a double."""
    h = 4 / np.arange(10, 100)
    error = 0.3 * h**2 * (1 + 0.2 * h)
    fitted = order.observed_order(h, error, share * error.min())
    assert 0.1 < fitted.uncertainty < 100 and np.isfinite(fitted.constant_uncertainty)
    assert abs(fitted.order - 2) <= fitted.uncertainty


def test_the_uncertainty_is_not_bought_by_inflating_it():
    """Where the law is the model's, each correction the rows support cuts
    p's error about tenfold, and the uncertainty follows: on n = 10 to 300
    with corrections of 0.5 it is below 1e-4 (measured 9e-7), and it holds
    the truth."""
    h = 4 / np.arange(10, 301)
    fitted = order.observed_order(h, h**4 * (1 + 0.5 * h + 0.5 * h**2))
    assert abs(fitted.order - 4) <= fitted.uncertainty < 1e-4
    assert fitted.corrections > 2  # the rows support more than the old fixed two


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
    (H * 1e-300, ERROR * 1e300, 0.0, "the series cannot be fitted: the constant is beyond "
     "what a double holds"),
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


@pytest.mark.parametrize("bound, message", [
    (np.full(5, 1e-9), "error_bound must be one number, or one per row: 5 for 110 rows"),
    (np.r_[np.full(109, 1e-9), -1e-9], "every error_bound must be 0 or more and finite: row 110 "
     "has -1e-09"),
    (np.r_[np.nan, np.full(109, 1e-9)], "every error_bound must be 0 or more and finite: row 1 "
     "has nan"),
])
def test_a_bound_for_each_row_is_checked(bound, message):
    h = 4 / np.arange(10, 120)
    with pytest.raises(ValueError) as refused:
        order.observed_order(h, h**2, bound)
    assert str(refused.value) == message


def test_a_bound_for_each_row_of_zeros_is_no_bound():
    h = 4 / np.arange(10, 120)
    assert order.observed_order(h, h**2, np.zeros(h.size)) == order.observed_order(h, h**2)


def test_the_refusals_of_an_unsettled_order_are_those_the_docs_list():
    # An order of 0 or less whose uncertainty reaches above 0: refused. A
    # floor B from another discretisation below a h^2 leaves one.
    h = 1 / np.arange(10, 2000)
    with pytest.raises(ValueError) as refused:
        order.observed_order(h, 0.3 * h**2 + 1e-7)
    assert str(refused.value).startswith("the rows leave the order unsettled: order -")
    # An order above 0 is answered, however wide: a superconvergence that
    # ends, h^4 giving way to 1e-6 h^2 over the rows.
    h = 1 / np.arange(10, 4000)
    law = order.observed_order(h, 1e-6 * h**2 + h**4)
    assert law.order > 0 and law.order - law.uncertainty <= 0
    assert abs(law.order - 2) <= law.uncertainty
