"""Least-squares fits of log(error) against log h and corrections: each a
linear map from a series' log errors to its log C and p, so that what any
change of the errors can move them is known exactly."""

import math
from dataclasses import dataclass, field

import numpy as np

# Student's t at 99% two-sided (the 0.995 quantile) by degrees of freedom;
# between two entries the smaller number's, which is the larger t.
STUDENT_T_99 = ((1, 63.657), (2, 9.925), (3, 5.841), (4, 4.604), (5, 4.032), (6, 3.707),
                (7, 3.499), (8, 3.355), (9, 3.250), (10, 3.169), (12, 3.055), (15, 2.947),
                (20, 2.845), (30, 2.750), (60, 2.660), (120, 2.617), (math.inf, 2.576))


@dataclass(frozen=True)
class Fit:
    """One fit of log(error) against 1, log h, the powers h, h^2, ... up to
    h^corrections and, where `shape` names one, a correction of another
    shape; as the linear map `rows` from the series' log errors to (log C,
    p), its `estimate`, the residual's variance and degrees of freedom."""

    corrections: int
    shape: "float | str | None"
    rows: np.ndarray  # 2 x len(series): (log C, p) = rows @ log(error)
    estimate: np.ndarray  # (log C, p)
    variance: float  # of the residual, per degree of freedom; 0 for none
    freedom: int

    @property
    def spread(self):
        """How much a unit of scatter in each log error moves (log C, p):
        the norms of the map's rows."""
        return np.linalg.norm(self.rows, axis=1)

    @property
    def scatter(self):
        """The half-width at 99% of (log C, p) from the residual's scatter:
        the standard errors times Student's t; infinite with no degree of
        freedom left."""
        return student_t(self.freedom) * math.sqrt(self.variance) * self.spread


def student_t(freedom):
    """Student's t at 99% two-sided for `freedom` degrees of freedom (the
    table's entry at or below it), infinite for none."""
    if freedom < 1:
        return math.inf
    return next(t for most, t in reversed(STUDENT_T_99) if freedom >= most)


def shape_column(x, log_x, shape):
    """A correction of another shape than h^k, in units of the largest h:
    x^q for a number q, x log x for "x log x"."""
    return x * log_x if shape == "x log x" else x**shape


def fit(log_h, log_error, corrections):
    """The fit with `corrections` powers of h."""
    return nested_fits(factored(log_h, corrections), log_error)[-1]


def scaled_columns(log_h, corrections):
    """1, log x, x, ..., x^corrections, x = h over the largest h so that no
    power overflows or underflows; each scaled to unit length (x^7 and
    log x differ by orders of magnitude), and the scales."""
    log_x = log_h - log_h.max()
    x = np.exp(log_x)
    columns = np.column_stack([np.ones_like(x), log_x]
                              + [x**power for power in range(1, corrections + 1)])
    scale = np.linalg.norm(columns, axis=0)
    return columns / scale, scale


def solved(q, r, scale, log_h, log_error, corrections, shape):
    """The fit whose scaled columns factor as q r: the first two rows of
    r^-1 q^T, scaled back, map the log errors to the intercept and p."""
    # r is small: its inverse's first two rows, then one pass over the rows.
    solve = (np.linalg.inv(r)[:2] / scale[:2, np.newaxis]) @ q.T
    residual = log_error - q @ (q.T @ log_error)
    freedom = log_h.size - r.shape[0]
    # log C = intercept - p log(largest h): the law in h, not in x.
    rows = np.vstack([solve[0] - log_h.max() * solve[1], solve[1]])
    variance = float(residual @ residual / freedom) if freedom > 0 else 0.0
    return Fit(corrections, shape, rows, rows @ log_error, variance, freedom)


@dataclass(frozen=True)
class Factored:
    """The columns 1, log x, x, ..., x^most of a series' step sizes,
    scaled to unit length, factored once as q r: every fit with fewer
    corrections, or with another shape in place of more, starts from it."""

    log_h: np.ndarray
    q: np.ndarray
    r: np.ndarray
    scale: np.ndarray
    shapes: dict = field(default_factory=dict)  # each shape's unit column and its scale

    def shape_column(self, shape):
        """The column of `shape`, scaled to unit length, and its scale."""
        if shape not in self.shapes:
            log_x = self.log_h - self.log_h.max()
            column = shape_column(np.exp(log_x), log_x, shape)
            norm = np.linalg.norm(column)
            self.shapes[shape] = column / norm, norm
        return self.shapes[shape]


def factored(log_h, most):
    """The factorisation of the columns of the fits with up to `most`
    corrections."""
    columns, scale = scaled_columns(log_h, most)
    q, r = np.linalg.qr(columns)
    return Factored(log_h, q, r, scale)


def nested_fits(factors, log_error):
    """The fits with 0, 1, ..., most corrections: the fit with k
    corrections solves with the first k + 2 columns of Q and R."""
    return [solved(factors.q[:, :columns], factors.r[:columns, :columns],
                   factors.scale[:columns], factors.log_h, log_error, columns - 2, None)
            for columns in range(2, factors.r.shape[0] + 1)]


def shape_fit(factors, log_error, corrections, shape):
    """The fit with `corrections` powers and the correction `shape`, the
    shape's column orthogonalised against the powers' Q (twice, as the
    shapes lie close to log x and x)."""
    columns = corrections + 2
    q = factors.q[:, :columns]
    remainder, norm = factors.shape_column(shape)
    along = np.zeros(columns)
    for _ in range(2):
        projection = q.T @ remainder
        remainder, along = remainder - q @ projection, along + projection
    length = np.linalg.norm(remainder)
    r = np.zeros((columns + 1, columns + 1))
    r[:columns, :columns], r[:columns, columns], r[columns, columns] = \
        factors.r[:columns, :columns], along, length
    return solved(np.column_stack([q, remainder / length]), r,
                  np.append(factors.scale[:columns], norm), factors.log_h, log_error,
                  corrections, shape)


def move_noise(other, chosen, variance):
    """The standard deviation of other.estimate - chosen.estimate where
    each log error scatters by `variance` alone: both are linear maps of
    the same log errors, so it is the norm of the difference of the maps."""
    return np.sqrt(variance * np.sum((other.rows - chosen.rows)**2, axis=1))
