"""Which law the rows support: error = C h^p (1 + a h + ... + k h^K) fitted
with K = 0, 1, 2, ... corrections, and the K whose estimate the richer
fits move least, weighed against the rows' scatter.

For a law of this kind each added correction cuts p's error about tenfold,
so the move to the next fits measures the error of the one before. For
each K (with two richer fits to compare) the uncertainty of (log C, p) adds

- twice the move to K + 1 corrections, or to any richer fit that moves it
  by more than 3 times that move's own noise (noise is never taken for a
  correction left out, nor a correction for noise);
- the move to K + 1's noise at 99%: a correction the scatter hides can be
  that large;
- the fit's own scatter at 99% (Student's t for its degrees of freedom);
- a correction of another shape: a fit with x^q (q = 0.25 to 0.75) or
  x log x in place of one more power of h, beside any number of powers.
  Where the rows show it, and it moves (log C, p) by more than 3 times
  that move's noise, the move counts, twice. Beside as many powers as K or
  more, the rows show it where it fits about as well as the next power
  does or better (a residual variance under 1 / SHAPE_RATIO, 3.3, times
  the next power's). Beside fewer, where it fits better than the power in
  its place by more than noise can (its sum of squares lower by over
  3^2 times the scatter's variance) and no worse than K's fit by as much:
  a slowly shrinking correction that K powers of h follow over the rows
  is seen by the fewer powers that cannot.

The rows' scatter is the richest fit's residual, the one least tainted by
corrections left out. The K with the smallest uncertainty of p is chosen."""

from dataclasses import dataclass

import numpy as np

from .fits import Fit, factored, fits_of, move_noise, student_t

MOST_CORRECTIONS = 7  # x^7 over two octaves is as far as doubles tell the fits apart
MOVE_FACTOR = 2  # the move to richer fits, counted twice
SIGNIFICANT = 3  # a move that many times its noise is not noise
SHAPES = (0.25, 0.375, 0.5, 0.625, 0.75, "x log x")
SHAPE_RATIO = 0.3
BOUND_ELEMENTS = 2**18


@dataclass(frozen=True)
class Choice:
    """The fit chosen and its uncertainty of (log C, p)."""

    fit: Fit
    uncertainty: np.ndarray


def factors(log_h):
    """The factorisation of the richest fit the rows allow (at least one
    distinct step size more than the columns, and at most
    MOST_CORRECTIONS), and of the other shapes."""
    # Enough distinct step sizes among the first rows spare sorting them all.
    enough = MOST_CORRECTIONS + 3
    distinct = np.unique(log_h[:2 * enough]).size
    if distinct < enough:
        distinct = np.unique(log_h).size
    return factored(log_h, min(MOST_CORRECTIONS, distinct - 3), SHAPES)


def choose(log_h, log_error, log_bound=None, log_floor=None):
    """The number of corrections the rows support best, with its
    uncertainty (the module's notes say what it adds up); None where the
    rows allow no fit with two richer ones. Where each log error may be
    off by up to `log_bound`, the uncertainty adds the most that can move
    the chosen fit, |rows| @ log_bound, and twice the most it can move any
    move counted; a richer fit's move counts only beyond what the bound can
    make of it. Where a floor may have added up to `log_floor` to each log
    error, one smooth line of them, it adds so: as much as that line, or
    its negative, moves the fit, |rows @ log_floor| (its scatter about the
    line is the rows' own scatter, which the fits measure).

    Every candidate is weighed against every fit at once: arrays indexed
    [candidate, fit] or [candidate, (log C, p), fit], a candidate being the
    nested fit with as many corrections as its index."""
    fits = fits_of(factors(log_h), log_error)
    richest = np.count_nonzero(fits.nested) - 1
    if richest < 2:
        return None
    variance = fits.variance[richest]
    candidates = np.arange(richest - 1)  # each with two richer fits
    # (Each laid out in that order: numpy reduces a contiguous last axis
    # several times faster.)
    moved = np.abs(np.ascontiguousarray(fits.estimate.T) - fits.estimate[candidates, :, np.newaxis])
    noise = np.ascontiguousarray(np.swapaxes(move_noise(fits, candidates, variance), 1, 2))
    apart = bound_moves(fits, candidates, log_bound, log_floor)
    significant = np.any(moved > SIGNIFICANT * noise + apart, axis=1)

    powers, shaped = fits.corrections, ~fits.nested
    following = fits.nested & (powers == candidates[:, np.newaxis] + 1)
    richer = fits.nested & (powers > candidates[:, np.newaxis] + 1) & significant
    other_shape = shaped & shown(fits, candidates, variance) & significant

    # The nested fits' index is their number of corrections.
    rest = student_t(fits.freedom[richest]) * noise[candidates, :, candidates + 1] + scatter(
        fits, candidates)
    bounded = log_bound is not None or log_floor is not None
    if bounded:
        rest = rest + most_moved(fits.rows(candidates), log_bound, log_floor)
    without_shapes, total = uncertainties(
        moved, apart if bounded else None,
        np.stack([following | richer, following | richer | other_shape]), rest)

    # Another shape only adds to an uncertainty: the candidates in order of
    # their uncertainty without it, the first whose total is least.
    best = None
    for candidate in sorted(candidates, key=lambda candidate: without_shapes[candidate, 1]):
        if best is not None and total[best, 1] <= without_shapes[candidate, 1]:
            break
        if best is None or total[candidate, 1] < total[best, 1]:
            best = candidate
    return Choice(fits.one(best), total[best])


def scatter(fits, candidates):
    """Each candidate's half-width at 99% of (log C, p) from its residual's
    scatter, as Fit.scatter gives it."""
    t = student_t(fits.freedom[candidates])
    spread = np.linalg.norm(fits.maps[candidates], axis=2)
    return (t * np.sqrt(fits.variance[candidates]))[:, np.newaxis] * spread


def shown(fits, candidates, variance):
    """Whether the rows show each fit's correction of another shape, beside
    each candidate: beside as many corrections as the candidate or more,
    it fits about as well as one more power does; beside fewer, it fits
    better than the power in its place by more than noise can, and no worse
    than the candidate."""
    # The nested fit with one power more than each fit (the richest's own
    # index for the richest, which has no shape beside it).
    next_power = np.minimum(fits.corrections + 1, np.count_nonzero(fits.nested) - 1)
    as_many = fits.variance * SHAPE_RATIO < fits.variance[next_power]
    threshold = SIGNIFICANT**2 * variance
    residual = fits.residual
    fewer = ((residual[next_power] - residual > threshold)
             & (residual - residual[candidates, np.newaxis] < threshold))
    return np.where(fits.corrections >= candidates[:, np.newaxis], as_many, fewer)


def uncertainties(moved, apart, counted, rest):
    """Each candidate's uncertainty where it is held against the fits
    `counted` (of each of several choices of them, [choice, candidate,
    fit]): twice the largest move to those fits and twice the most the
    bound can change any of those moves, and the rest."""
    counted = counted[..., np.newaxis, :]
    largest = np.where(counted, moved, 0.0).max(axis=-1)
    if apart is not None:  # (None for no bound)
        largest = largest + np.where(counted, apart, 0.0).max(axis=-1)
    return MOVE_FACTOR * largest + rest


def most_moved(maps, log_bound, log_floor):
    """The most that errors off by up to `log_bound` each, and by a floor's
    line `log_floor` or its negative (either may be None), can move fits
    whose maps in the rows are `maps` [..., row]."""
    most = 0.0
    if log_bound is not None:
        most = np.abs(maps) @ log_bound
    if log_floor is not None:
        most = most + np.abs(maps @ log_floor)
    return most


def bound_moves(fits, candidates, log_bound, log_floor=None):
    """The most that errors off by up to `log_bound` (in log), and a floor
    `log_floor`, can change the move from each candidate to each fit,
    [candidate, (log C, p), fit]: exact, as both are linear maps. (The
    maps in the rows, as many fits at a time as keep the work within
    BOUND_ELEMENTS numbers: all of them at once would hold every fit's row
    for every candidate and every row of a long series.)"""
    moves = np.zeros((candidates.size, 2, fits.corrections.size))
    if log_bound is None and log_floor is None:
        return moves
    chosen = fits.rows(candidates)[:, np.newaxis]
    at_once = max(1, BOUND_ELEMENTS // chosen.size)
    for start in range(0, fits.corrections.size, at_once):
        some = slice(start, start + at_once)
        moves[..., some] = np.swapaxes(most_moved(fits.rows(some) - chosen, log_bound,
                                                  log_floor), 1, 2)
    return moves
