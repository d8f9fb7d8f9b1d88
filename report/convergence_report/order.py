"""The observed order of convergence and the error constant of any series
of step sizes and errors, with their uncertainties measured from the data.

The error of a one-step method of order p is C h^p (1 + D h + E h^2 + ...):
its local order between h and h/2 is p + D h / (2 ln 2) + ..., a bias that
halves with each halving of h and never settles. So the law is fitted with
its first corrections: least squares of log(error) against 1, log h, h and
h^2, whose coefficients are log C, p and two corrections. Nothing here knows
a method's theoretical order.

The uncertainty is how far the estimate moves when the model gains a term
(h^3), plus the most it moves when the rows lose their coarsest or their
finest one or two octaves of h: the first tells what the corrections left
out still weigh, the second what the choice of rows weighs (the coarse
rows' bias, the finest rows' round-off). The two add, as they may add up
in the estimate. On the laws with known p and C that the tests fit, the
estimates lie within 0.52 (p) and 0.58 (C) of their uncertainty from the
truth. The fit's standard error is the floor, for rows that scatter.
"""

import math
from dataclasses import dataclass

import numpy as np

CORRECTIONS = 2  # powers of h beside log h: h and h^2
# The model has CORRECTIONS + 2 coefficients; the variant with one term more
# and the shortened windows each need at least one row more than they fit.
FEWEST_ROWS = CORRECTIONS + 4


class TooFewRows(ValueError):
    """Fewer rows, or fewer distinct step sizes, than the fit needs."""


@dataclass(frozen=True)
class ObservedOrder:
    """The fitted law error = constant * h^order * (1 + ...), each figure
    with its uncertainty, measured by the fit's variants (the module's
    notes say which)."""

    order: float
    uncertainty: float
    constant: float
    constant_uncertainty: float
    rows: int  # how many rows were fitted

    def __str__(self):
        return (f"order {rounded(self.order, self.uncertainty)}, "
                f"constant {rounded(self.constant, self.constant_uncertainty)}")


def design(h, corrections):
    """The fit's columns: 1, log h, h, h^2, ... up to h^corrections."""
    return np.column_stack([np.ones_like(h), np.log(h)]
                           + [h**power for power in range(1, corrections + 1)])


def fit(h, error, corrections=CORRECTIONS, error_bound=0.0):
    """The least-squares coefficients of log(error) against design(h), the
    standard error of the order's, and the most that errors each off by up
    to `error_bound` can move log C and the order (the fit is linear in log
    error). Raises TooFewRows where the columns leave no residual or are
    not independent."""
    columns = design(h, corrections)
    rows, unknowns = columns.shape
    if rows <= unknowns:
        raise TooFewRows(f"{rows} rows cannot measure a fit of {unknowns} coefficients")
    # Scaled to unit columns: h^3 and log h differ by orders of magnitude.
    scale = np.linalg.norm(columns, axis=0)
    if np.linalg.matrix_rank(columns / scale) < unknowns:
        raise TooFewRows(f"the step sizes take too few distinct values to fit {unknowns} "
                         "coefficients")
    solve = np.linalg.pinv(columns / scale) / scale[:, np.newaxis]
    coefficients = solve @ np.log(error)
    residual = np.log(error) - columns @ coefficients
    variance = residual @ residual / (rows - unknowns)
    covariance = solve @ solve.T
    moves = np.abs(solve[:2]) @ (error_bound / error)
    return coefficients, math.sqrt(variance * covariance[1, 1]), moves


def variants(h, error):
    """The (h, error, corrections) of the fits whose spread is the
    uncertainty: one more correction; without the coarsest octave of h, or
    two; without the finest octave, or two. A window that would keep too
    few rows loses only its one coarsest, or finest, row."""
    yield h, error, CORRECTIONS + 1
    order = np.argsort(h)
    h, error = h[order], error[order]
    for octaves in (1, 2):
        for keep, extreme in ((h <= h[-1] / 2**octaves, np.arange(h.size) < h.size - 1),
                              (h >= h[0] * 2**octaves, np.arange(h.size) > 0)):
            if np.count_nonzero(keep) < FEWEST_ROWS - 1:
                keep = extreme
            yield h[keep], error[keep], CORRECTIONS


def observed_order(h, error, error_bound=0.0):
    """The order p and the constant C of error = C h^p (1 + D h + E h^2),
    fitted to the step sizes `h` and the errors `error` (any sequences of
    positive numbers, one per row, in any order), each with its uncertainty;
    where each error is known only to within `error_bound`, that too.
    Raises ValueError (TooFewRows for too few rows) where they cannot be
    fitted."""
    h, error = np.asarray(h, dtype=float), np.asarray(error, dtype=float)
    if h.ndim != 1 or h.shape != error.shape:
        raise ValueError("h and error must be sequences of the same length")
    if h.size < FEWEST_ROWS:
        raise TooFewRows(f"{h.size} rows are too few to measure an order: at least "
                         f"{FEWEST_ROWS} are needed")
    for name, values in (("step size", h), ("error", error)):
        bad = np.flatnonzero(~(np.isfinite(values) & (values > 0)))
        if bad.size:
            raise ValueError(f"every {name} must be positive and finite: row {bad[0] + 1} "
                             f"has {values[bad[0]]!r}")
    coefficients, standard_error, bounded = fit(h, error, error_bound=error_bound)
    order, constant = coefficients[1], math.exp(coefficients[0])
    fits = [fit(*variant, error_bound=error_bound) for variant in variants(h, error)]
    moves = np.array([coefficients[:2] for coefficients, _, _ in fits])
    order_moves = np.abs(moves[:, 1] - order)
    constant_moves = np.abs(np.exp(moves[:, 0]) - constant)
    # What the model leaves out and what the choice of rows moves add up;
    # the fit's standard error is the floor for rows that scatter. Errors
    # known only to a bound move each fit by at most `bounded`: the estimate
    # by that, and each of the two moves added here by twice that. So the
    # interval stated holds the one the true errors would give.
    bounded = np.maximum(bounded, np.max([moved for _, _, moved in fits], axis=0))
    order_uncertainty = (max(order_moves[0] + order_moves[1:].max(), standard_error)
                         + 5 * bounded[1])
    # The constant moves with the order too, by log(h) of the rows' middle.
    middle = math.exp(np.log(h).mean())
    constant_uncertainty = (max(constant_moves[0] + constant_moves[1:].max(),
                                constant * abs(math.log(middle)) * standard_error)
                            + 5 * constant * math.expm1(bounded[0]))
    return ObservedOrder(float(order), float(order_uncertainty), float(constant),
                         float(constant_uncertainty), int(h.size))


def decimals(uncertainty):
    """The decimals at which `uncertainty`, rounded up to one significant
    digit, stands: 3e-5 and 2.1e-5 have 5, 9.7e-5 has 4 (it rounds up to
    1e-4). At least 0: an uncertainty of 10 or more is rounded up to a whole
    number."""
    places = -math.floor(math.log10(uncertainty))
    if math.ceil(round(uncertainty * 10**places, 9)) >= 10:
        places -= 1
    return max(places, 0)


def rounded(value, uncertainty):
    """`value +/- uncertainty`, the uncertainty rounded up to one
    significant digit (decimals() says where) and never below the value's
    own rounding in a double, and the value to the same decimal."""
    uncertainty = max(uncertainty, abs(value) * np.finfo(float).eps, np.finfo(float).tiny)
    places = decimals(uncertainty)
    up = math.ceil(round(uncertainty * 10**places, 9)) / 10**places
    text = f"{value:.{places}f}"
    if float(text) == 0:
        text = text.lstrip("-")
    return f"{text} +/- {up:.{places}f}"
