"""The observed order of convergence and the error constant of any series
of step sizes and errors, with their uncertainties measured from the data.

The error of a one-step method of order p is C h^p (1 + D h + E h^2 + ...):
its local order between h and h/2 is p + D h / (2 ln 2) + ..., a bias that
halves with each halving of h and never settles. So the law is fitted with
its first corrections: least squares of log(error) against 1, log h, h and
h^2, whose coefficients are log C, p and two corrections. Nothing here knows
a method's theoretical order.

The uncertainty of p (and likewise of log C) adds up three parts:

- the corrections left out: the most p moves when the model gains h^3, or
  h^3 and h^4 (on laws of the model's kind this move is within about 15%
  of p's true error), or a correction of another shape (h^0.5, h log h)
  where that fits the rows with a residual 4 times smaller than h^3 does;
- the drift across the window: p fitted again without the coarsest octave
  of h, and without two. Where each dropped octave moves p less than the
  one before by a ratio r, the drift still to come is extrapolated as a
  geometric series, d / (1 - r), with r at most 0.9. On laws of the
  model's kind r is about 1/8 and this adds little; where the law has a
  correction the model lacks (h^0.5, h log h) the estimates drift, and this
  widens the uncertainty. Without the finest octave moves p too, which
  round-off in the finest rows shows as;
- the scatter: the fit's standard error times Student's t at 99%
  two-sided for the fit's degrees of freedom, never one standard error.

Series whose step sizes span less than two octaves are refused: over so
short a span the columns are nearly dependent, and the order cannot be told
from its corrections. How often the uncertainty holds the truth, measured
on random laws: docs/report.md, "How the order is found".
"""

import math
import numbers
import warnings
from dataclasses import dataclass

import numpy as np

from .formatting import html_table, plus_minus, rounded, step_range

CORRECTIONS = 2  # powers of h beside log h: h and h^2
EXTRA_CORRECTIONS = (1, 2)  # the variants with h^3, and with h^3 and h^4
# Corrections of other shapes than h^k, each tried in place of h^3: in
# units of the largest h, their span is the same as in h's.
OTHER_CORRECTIONS = (np.sqrt, lambda x: x * np.log(x))
CLEARLY_BETTER = 4  # a residual this many times smaller
# The model has CORRECTIONS + 2 coefficients; the variants need at least
# one row more than they fit.
FEWEST_ROWS = CORRECTIONS + 4
FEWEST_OCTAVES = 2  # log2 of the largest step size over the smallest
DRIFT_RATIO_LIMIT = 0.9
# Student's t at 99% two-sided (the 0.995 quantile) by degrees of freedom;
# between two entries the smaller number's, which is the larger t.
STUDENT_T_99 = ((1, 63.657), (2, 9.925), (3, 5.841), (4, 4.604), (5, 4.032), (6, 3.707),
                (7, 3.499), (8, 3.355), (9, 3.250), (10, 3.169), (12, 3.055), (15, 2.947),
                (20, 2.845), (30, 2.750), (60, 2.660), (120, 2.617), (math.inf, 2.576))


class TooFewRows(ValueError):
    """Fewer rows than the fit needs."""


class NarrowSpan(ValueError):
    """Step sizes that span too little of h to tell the order from its
    corrections (all of them equal, among others)."""


@dataclass(frozen=True, repr=False)
class ObservedOrder:
    """The fitted law error = constant * h^order * (1 + ...), each figure
    with its uncertainty (the module's notes say what it adds up), and the
    model and rows it came from."""

    order: float
    uncertainty: float
    constant: float
    constant_uncertainty: float
    rows: int  # how many rows were fitted
    corrections: int  # the powers h, h^2, ... fitted beside the order
    smallest_h: float  # the fitted rows' step sizes span smallest_h to largest_h
    largest_h: float

    @property
    def octaves(self):
        """log2 of the largest fitted step size over the smallest."""
        return math.log2(self.largest_h / self.smallest_h)

    def __str__(self):
        return (f"order {rounded(self.order, self.uncertainty)}, "
                f"constant {rounded(self.constant, self.constant_uncertainty)}")

    def __repr__(self):
        return (f"<ObservedOrder {self}: {self.rows} rows, "
                f"{step_range(self.smallest_h, self.largest_h)}, "
                f"{correction_text(self.corrections)}>")

    def _repr_html_(self):
        """How Jupyter shows it: a small table."""
        return html_table([("order", plus_minus(rounded(self.order, self.uncertainty))),
                           ("constant", plus_minus(rounded(self.constant,
                                                           self.constant_uncertainty))),
                           ("rows fitted", f"{self.rows}, "
                                           f"{step_range(self.smallest_h, self.largest_h)}"),
                           ("model", law_text(self.corrections))])


def correction_text(corrections):
    """How many corrections the model has, in words: "2 corrections"."""
    return f"{corrections} correction{'' if corrections == 1 else 's'}"


def law_text(corrections):
    """The fitted law, as the report's note writes it: C h^p (1 + a h + b h^2)."""
    terms = [f"{name} h" + (f"^{power}" if power > 1 else "")
             for power, name in enumerate("abcdefgh"[:corrections], 1)]
    return "C h^p" + (f" (1 + {' + '.join(terms)})" if terms else "")


@dataclass(frozen=True)
class Fit:
    """One least-squares fit of log(error), as the linear map from the
    series' log errors to its (log C, p), the residual's variance and its
    degrees of freedom."""

    rows: np.ndarray  # 2 x len(series): log C and p are rows @ log(error)
    variance: float
    freedom: int


def student_t(freedom):
    """Student's t at 99% two-sided for `freedom` degrees of freedom (the
    table's entry at or below it), infinite for none."""
    if freedom < 1:
        return math.inf
    return next(t for most, t in reversed(STUDENT_T_99) if freedom >= most)


def fit(log_h, log_error, keep, corrections=CORRECTIONS, other=None):
    """The fit of log_error[keep] against 1, log h and the powers h, h^2, ...
    up to h^corrections, and other(h) where given, in units of the largest
    h kept so that no power overflows or underflows; its map covers the
    whole series, zero outside `keep`."""
    log_x = log_h[keep] - log_h[keep].max()
    x = np.exp(log_x)
    columns = np.column_stack([np.ones_like(x), log_x]
                              + [x**power for power in range(1, corrections + 1)]
                              + ([other(x)] if other else []))
    # Scaled to unit columns: x^4 and log x differ by orders of magnitude.
    scale = np.linalg.norm(columns, axis=0)
    solve = np.linalg.pinv(columns / scale) / scale[:, np.newaxis]
    residual = log_error[keep] - columns @ (solve @ log_error[keep])
    freedom = columns.shape[0] - columns.shape[1]
    # log C = intercept - p log(largest h): the law in h, not in x.
    rows = np.zeros((2, log_h.size))
    rows[0, keep] = solve[0] - log_h[keep].max() * solve[1]
    rows[1, keep] = solve[1]
    return Fit(rows, residual @ residual / freedom if freedom > 0 else 0.0, freedom)


def windows(h):
    """The rows kept by the fits that tell the drift: without the coarsest
    octave of h, without two, and without the finest octave. A window that
    would keep too few rows loses only one, or two, extreme rows."""
    rank = np.argsort(np.argsort(-h))  # 0 for the coarsest row
    coarse = [h <= h.max() / 2**octaves for octaves in (1, 2)]
    coarse = [keep if np.count_nonzero(keep) >= FEWEST_ROWS - 1 else rank >= octaves
              for octaves, keep in zip((1, 2), coarse)]
    fine = h >= h.min() * 2
    if np.count_nonzero(fine) < FEWEST_ROWS - 1:
        fine = rank < h.size - 1
    return coarse, fine


def real_values(values, name):
    """`values` as a 1-D array of doubles, or a ValueError that says why
    not: booleans, complex numbers and text are not real numbers."""
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        kinds = {"b": "booleans", "c": "complex numbers"}
        kind = kinds.get(array.dtype.kind, f"values of type {array.dtype}")
        raise ValueError(f"{name} must be real numbers, not {kind}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be a sequence of numbers, one per row")
    return array.astype(float)


def checked(h, error, error_bound):
    """The series as arrays of doubles, each value checked; raises
    ValueError (TooFewRows, NarrowSpan) where it cannot be fitted."""
    h, error = real_values(h, "h"), real_values(error, "error")
    if h.shape != error.shape:
        raise ValueError("h and error must be sequences of the same length")
    if h.size < FEWEST_ROWS:
        raise TooFewRows(f"{h.size} rows are too few to measure an order: at least "
                         f"{FEWEST_ROWS} are needed")
    for name, values in (("step size", h), ("error", error)):
        bad = np.flatnonzero(~(np.isfinite(values) & (values > 0)))
        if bad.size:
            raise ValueError(f"every {name} must be positive and finite: row {bad[0] + 1} "
                             f"has {values[bad[0]]!r}")
    if isinstance(error_bound, bool) or not isinstance(error_bound, numbers.Real) \
            or not 0 <= error_bound < error.min():
        raise ValueError(f"error_bound must be a real number from 0 to below the smallest "
                         f"error ({error.min():.3g}), not {error_bound!r}")
    octaves = math.log2(h.max()) - math.log2(h.min())
    if octaves < FEWEST_OCTAVES - 1e-9:  # 4/17 over 4/68 is two octaves, less its rounding
        raise NarrowSpan(f"the step sizes span {octaves:.2f} octaves (h from {h.min():.3g} "
                         f"to {h.max():.3g}); at least {FEWEST_OCTAVES} are needed to tell "
                         "the order from its corrections")
    return h, error


def observed_order(h, error, error_bound=0.0):
    """The order p and the constant C of error = C h^p (1 + D h + E h^2),
    fitted to the step sizes `h` and the errors `error` (sequences of
    positive real numbers, one per row, in any order, whose h span at least
    two octaves), each with its uncertainty; where each error is known only
    to within `error_bound`, that too. Raises ValueError (TooFewRows,
    NarrowSpan) where they cannot be fitted."""
    h, error = checked(h, error, error_bound)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            law = measured(h, error, float(error_bound))
        except np.linalg.LinAlgError as failure:
            raise ValueError(f"the series cannot be fitted: {failure}") from None
    figures = (law.order, law.uncertainty, law.constant_uncertainty)
    if not all(map(math.isfinite, figures)) or not 0 < law.constant < math.inf:
        raise ValueError("the series cannot be fitted: the order or the constant is beyond "
                         "what a double holds")
    return law


def measured(h, error, error_bound):
    """observed_order's figures for checked rows (the module's notes say
    what the uncertainty adds up)."""
    log_h, log_error = np.log(h), np.log(error)
    everything = np.ones(h.size, dtype=bool)
    main = fit(log_h, log_error, everything)
    estimate = main.rows @ log_error  # log C, p
    # The corrections left out.
    extended = [fit(log_h, log_error, everything, CORRECTIONS + extra)
                for extra in EXTRA_CORRECTIONS if h.size > CORRECTIONS + extra + 2]
    # A correction of another shape (h^0.5, h log h) that fits the rows
    # clearly better than h^3 does: its move counts too.
    if extended:
        extended += [variant for variant in (fit(log_h, log_error, everything, other=other)
                                             for other in OTHER_CORRECTIONS)
                     if variant.variance * CLEARLY_BETTER < extended[0].variance]
    left_out = np.max([np.abs(variant.rows @ log_error - estimate) for variant in extended],
                      axis=0)
    # The drift across the window, extrapolated where it settles slowly.
    coarse, fine = windows(h)
    coarse = [fit(log_h, log_error, keep) for keep in coarse]
    fine = fit(log_h, log_error, fine)
    steps = np.array([estimate] + [variant.rows @ log_error for variant in coarse])
    first, second = np.abs(steps[1] - steps[0]), np.abs(steps[2] - steps[1])
    # Steps that do not shrink are scatter, not a drift that settles.
    ratio = np.minimum(np.divide(second, first, out=np.zeros(2), where=second < first),
                       DRIFT_RATIO_LIMIT)
    drift = np.maximum(np.abs(steps[1:] - estimate).max(axis=0), first / (1 - ratio))
    finest = np.abs(fine.rows @ log_error - estimate)
    # The scatter, at 99%.
    scatter = student_t(main.freedom) * np.sqrt(main.variance) * np.linalg.norm(main.rows,
                                                                                axis=1)
    # Errors known only to within error_bound move each fit by at most
    # `bounded`: the estimate by that, each move above by twice that, the
    # extrapolated drift by 1 / (1 - ratio) times as much.
    log_move = -np.log1p(-error_bound / error)
    bounded = np.max([np.abs(variant.rows) @ log_move
                      for variant in [main, fine, *coarse, *extended]], axis=0)
    uncertainty = (np.maximum(left_out + drift, finest) + scatter
                   + (3 + 2 / (1 - ratio)) * bounded)
    # Beyond a double these are infinite (numpy's errors are off here), and
    # observed_order refuses them.
    constant = float(np.exp(estimate[0]))
    return ObservedOrder(float(estimate[1]), float(uncertainty[1]), constant,
                         float(constant * np.expm1(uncertainty[0])), int(h.size), CORRECTIONS,
                         float(h.min()), float(h.max()))
