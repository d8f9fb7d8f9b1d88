"""Least-squares fits of log(error) against log h and corrections: each a
linear map from a series' log errors to its log C and p, so that what any
change of the errors can move them is known exactly.

A choice of model weighs many fits of the same rows against each other:
the nested fits with 0, 1, ..., K powers of h, and beside each number of
powers a correction of another shape. They all come from one QR
factorisation of the columns 1, log x, x, ..., x^K and then the shapes',
so they are made at once, as stacked arrays (`Fits`), in a few operations
whatever their number:

- the fit with k powers solves with the first k + 2 columns of Q and R,
  and R^-1's leading block is the inverse of R's (R is triangular);
- a shape's column is its part along the powers' columns of Q (R's
  entries above the powers' rows) and a remainder along the shapes'
  columns of Q (the rest of R's column); beside k powers, its part along
  the powers' columns past k + 2 joins that remainder, and its fit is the
  k-power fit plus a rank-one term.

Each fit's map is kept in coordinates along Q's columns. As they are
orthonormal, the norm of the difference of two maps is the norm of the
difference of their coordinates, and a residual's sum of squares is the
sum of its coordinates' squares and of what Q leaves of the log errors:
what scatter in the errors can move one fit against another costs nothing
per row, and no residual is taken as a difference of large sums."""

import functools
import math
from dataclasses import dataclass

import numpy as np

# Student's t at 99% two-sided (the 0.995 quantile) by degrees of freedom;
# between two entries the smaller number's, which is the larger t.
STUDENT_T_99 = ((1, 63.657), (2, 9.925), (3, 5.841), (4, 4.604), (5, 4.032), (6, 3.707),
                (7, 3.499), (8, 3.355), (9, 3.250), (10, 3.169), (12, 3.055), (15, 2.947),
                (20, 2.845), (30, 2.750), (60, 2.660), (120, 2.617), (math.inf, 2.576))
_T_FREEDOM = np.array([most for most, _ in STUDENT_T_99])
_T_BY_ENTRY = np.array([math.inf] + [t for _, t in STUDENT_T_99])  # below the first entry: none
NO_SHAPE = -1


@dataclass(frozen=True)
class Fit:
    """One fit of log(error) against 1, log h, the powers h, h^2, ... up to
    h^corrections and, where `shape` names one, a correction of another
    shape: its map from the series' log errors to (log C, p) in the
    coordinates along `columns`' Q, its `estimate`, the residual's variance
    and degrees of freedom."""

    corrections: int
    shape: "float | str | None"
    map: np.ndarray  # 2 x coordinates
    estimate: np.ndarray  # (log C, p)
    variance: float  # of the residual, per degree of freedom; 0 for none
    freedom: int
    columns: "Columns"

    @property
    def rows(self):
        """The map in the rows, 2 x len(series): (log C, p) = rows @
        log(error)."""
        return self.map @ self.columns.q.T

    @property
    def spread(self):
        """How much a unit of scatter in each log error moves (log C, p):
        the norms of the map's rows (of its coordinates: Q is
        orthonormal)."""
        return np.linalg.norm(self.map, axis=1)

    @property
    def scatter(self):
        """The half-width at 99% of (log C, p) from the residual's scatter:
        the standard errors times Student's t; infinite with no degree of
        freedom left."""
        return student_t(self.freedom) * math.sqrt(self.variance) * self.spread


def student_t(freedom):
    """Student's t at 99% two-sided for `freedom` degrees of freedom (the
    table's entry at or below it), infinite for none; of an array of them,
    each."""
    found = _T_BY_ENTRY[np.searchsorted(_T_FREEDOM, freedom, side="right")]
    return found if np.ndim(found) else float(found)


def shape_columns(log_x, shapes, out=None):
    """Corrections of other shapes than h^k, in units of the largest h, a
    column to a row: x^q for a number q, x log x for "x log x"."""
    powers, logarithmic = shape_powers(shapes)
    # x^q as exp(q log x), several times faster than a power.
    columns = np.exp(np.multiply.outer(powers, log_x), out=out)
    columns[logarithmic] *= log_x
    return columns


@functools.lru_cache(maxsize=None)
def shape_powers(shapes):
    """Each shape's power of x, and the indices of those times log x."""
    return (np.array([1.0 if shape == "x log x" else shape for shape in shapes]),
            [index for index, shape in enumerate(shapes) if shape == "x log x"])


@dataclass(frozen=True)
class Columns:
    """The columns 1, log x, x, ..., x^most of a series' step sizes (x = h
    over the largest h, so that no power overflows or underflows), then
    those of `shapes`, each scaled to unit length (x^7 and log x differ by
    orders of magnitude): a column to a row of `scaled`, with the `scale`
    of each."""

    log_h: np.ndarray
    log_x: np.ndarray
    centre: np.ndarray  # log x less its mean, for the log errors' straight line
    scaled: np.ndarray
    scale: np.ndarray
    powers: int  # the columns 1, log x, x, ..., x^most
    shapes: tuple

    @functools.cached_property
    def q(self):
        """Q of the columns' QR factorisation (the same reflectors as the
        fits' R): made only where a map is wanted in the rows."""
        return np.linalg.qr(self.scaled.T)[0]


def factored(log_h, most, shapes=()):
    """The columns of the fits with up to `most` corrections and, in place
    of one more, each of `shapes`."""
    log_x = log_h - log_h.max()
    powers = max(most, 0) + 2
    # Built a column to a row, as LAPACK takes them: each power of x the
    # last one times x.
    columns = np.empty((powers + len(shapes), log_h.size))
    columns[0], columns[1] = 1.0, log_x
    if powers > 2:
        columns[2] = np.exp(log_x)
    for power in range(3, powers):
        np.multiply(columns[power - 1], columns[2], out=columns[power])
    shape_columns(log_x, shapes, out=columns[powers:])
    scale = np.sqrt(np.sum(columns**2, axis=1))
    return Columns(log_h, log_x, log_x - log_x.mean(), columns / scale[:, np.newaxis], scale,
                   powers, tuple(shapes))


@dataclass(frozen=True)
class Fits:
    """Every fit of one series that a choice of model weighs, stacked along
    the first axis: the nested fits with 0, 1, ..., most corrections, then
    beside each of them in turn, from the fewest powers, the fits with each
    shape of `columns`. Each fit's map from the log errors to (log C, p) is
    `maps` (fits x 2 x coordinates), in the coordinates along `columns`'
    Q."""

    corrections: np.ndarray  # the powers of h beside log C and p
    shape: np.ndarray  # index into shapes, NO_SHAPE for the powers alone
    estimate: np.ndarray  # fits x (log C, p)
    variance: np.ndarray  # of the residual, per degree of freedom; 0 for none
    freedom: np.ndarray
    maps: np.ndarray
    columns: Columns

    @property
    def nested(self):
        """The nested fits' indices' mask: the powers alone."""
        return self.shape == NO_SHAPE

    @property
    def residual(self):
        """Each fit's residual sum of squares."""
        return self.variance * self.freedom

    def rows(self, index):
        """The map of the fit (or fits) `index` from the log errors to
        (log C, p), one column per row of the series."""
        return self.maps[index] @ self.columns.q.T

    def one(self, index):
        """The fit `index` on its own."""
        shape = self.columns.shapes[self.shape[index]] if self.shape[index] != NO_SHAPE else None
        return Fit(int(self.corrections[index]), shape, self.maps[index], self.estimate[index],
                   float(self.variance[index]), int(self.freedom[index]), self.columns)


def fits_of(columns, log_error, fewest_freedom=2):
    """The nested fits of `columns`' powers, and beside every one of them
    but the richest, where the rows leave it `fewest_freedom` degrees of
    freedom or more, a correction of each of its shapes in place of the
    next power.

    The log errors less their straight line in log h (which every fit
    takes whole) join the columns as the last: R's last column is then
    their coordinates along Q, and its last entry the root of what Q leaves
    of them. Taken from what the line leaves, those coordinates never
    carry the rounding of the line's large parts."""
    powers, width = columns.powers, columns.scaled.shape[0]
    # The line through the mean log error with the least-squares slope.
    slope = (columns.centre @ log_error) / (columns.centre @ columns.centre)
    mean = log_error.mean()
    r = np.linalg.qr(np.vstack([columns.scaled, log_error - mean - slope * columns.centre]).T,
                     mode="r")
    kept = min(width, columns.log_h.size)  # Q's columns
    along = r[:kept, width]
    left_over = r[kept, width]**2 if r.shape[0] > kept else 0.0
    r = r[:kept, :width]
    # The powers' R is small: its inverse's first two rows, scaled back;
    # log C = intercept - p log(largest h).
    to_estimate = np.linalg.inv(r[:powers, :powers])[:2] / columns.scale[:2, np.newaxis]
    to_estimate[0] -= columns.log_h.max() * to_estimate[1]
    counts = np.arange(2, powers + 1)  # columns of each nested fit
    # Coordinates along Q past each nested fit's columns: its tail.
    tail = np.arange(kept) >= counts[:, np.newaxis]
    maps = np.zeros((counts.size, 2, kept))
    maps[..., :powers] = np.where(tail[:, np.newaxis, :powers], 0.0, to_estimate)
    estimate = maps @ along
    estimate[:, 0] += mean - slope * (columns.log_x[0] - columns.centre[0] + columns.log_h.max())
    estimate[:, 1] += slope
    freedom = columns.log_h.size - counts
    residual = left_over + np.sum(along**2 * tail, axis=1)
    variance = np.divide(residual, freedom, out=np.zeros(counts.size), where=freedom > 0)
    nested = Fits(counts - 2, np.full(counts.size, NO_SHAPE), estimate, variance, freedom, maps,
                  columns)
    beside = np.flatnonzero(freedom[:-1] >= fewest_freedom)
    if not columns.shapes or not beside.size:
        return nested
    return with_shapes(r, nested, beside, along * tail[beside], left_over)


def with_shapes(r, nested, beside, remaining, left_over):
    """`nested` and, beside each of the nested fits `beside` in turn, the
    fit with each of its columns' shapes, their columns factored as Q `r`.
    `remaining` are the log errors' coordinates along Q past each fit's
    columns, and `left_over` the sum of squares of what Q leaves of
    them."""
    columns = nested.columns
    powers, shapes = columns.powers, columns.shapes
    part, remainder = r[:powers, powers:], r[powers:, powers:]
    # Indexed [fit beside, shape, coordinate]: the shape's column in q's
    # coordinates past the fit's columns, its length, and the log errors'
    # coordinate along it.
    past = np.zeros((beside.size, len(shapes), r.shape[0]))
    tail = np.arange(powers) >= (beside + 2)[:, np.newaxis]
    past[..., :powers] = np.where(tail[:, np.newaxis], part.T, 0.0)
    past[..., powers:] = remainder.T
    length = np.sqrt(np.sum(past**2, axis=2))
    past /= length[..., np.newaxis]
    taken = np.einsum("ksc,kc->ks", past, remaining)
    # The new column's coefficient: the extended R^-1's first two rows end
    # in -R_k^-1 (the part before the tail) / length; the nested map (head)
    # is zero past its columns. The shape fit's map is the nested one plus
    # that weight along the new column.
    head = nested.maps[beside]
    weight = -np.swapaxes(head[..., :powers] @ part, 1, 2) / length[..., np.newaxis]
    maps = head[:, np.newaxis] + weight[..., np.newaxis] * past[:, :, np.newaxis]
    estimate = nested.estimate[beside][:, np.newaxis] + weight * taken[..., np.newaxis]
    # What the new column leaves of the nested fit's residual.
    leaves = remaining[:, np.newaxis] - taken[..., np.newaxis] * past
    residual = np.einsum("ksc,ksc->ks", leaves, leaves) + left_over
    freedom = np.repeat(nested.freedom[beside] - 1, len(shapes))
    count = beside.size * len(shapes)
    return Fits(np.concatenate([nested.corrections, np.repeat(nested.corrections[beside],
                                                              len(shapes))]),
                np.concatenate([nested.shape, np.tile(np.arange(len(shapes)), beside.size)]),
                np.concatenate([nested.estimate, estimate.reshape(count, 2)]),
                np.concatenate([nested.variance, residual.reshape(count) / freedom]),
                np.concatenate([nested.freedom, freedom]),
                np.concatenate([nested.maps, maps.reshape(count, 2, -1)]), columns)


def fit(log_h, log_error, corrections):
    """The fit with `corrections` powers of h."""
    return fits_of(factored(log_h, corrections), log_error).one(corrections)


def move_noise(fits, chosen, variance):
    """The standard deviation of each fit's estimate less that of the
    nested fits `chosen` where each log error scatters by `variance` alone:
    both are linear maps of the same log errors, so it is the norm of the
    difference of the maps, that of their coordinates; [chosen, fit,
    (log C, p)]."""
    apart = fits.maps - fits.maps[chosen][..., np.newaxis, :, :]
    return np.sqrt(variance * np.einsum("...c,...c->...", apart, apart))
