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

from .fits import Fit, factored, move_noise, nested_fits, shape_fit, student_t

MOST_CORRECTIONS = 7  # x^7 over two octaves is as far as doubles tell the fits apart
MOVE_FACTOR = 2  # the move to richer fits, counted twice
SIGNIFICANT = 3  # a move that many times its noise is not noise
SHAPES = (0.25, 0.375, 0.5, 0.625, 0.75, "x log x")
SHAPE_RATIO = 0.3


@dataclass(frozen=True)
class Choice:
    """The fit chosen and its uncertainty of (log C, p)."""

    fit: Fit
    uncertainty: np.ndarray


def factors(log_h):
    """The factorisation of the richest fit the rows allow: at least one
    distinct step size more than the columns, and at most
    MOST_CORRECTIONS."""
    return factored(log_h, min(MOST_CORRECTIONS, np.unique(log_h).size - 3))


def choose(log_h, log_error, log_bound=None):
    """The number of corrections the rows support best, with its
    uncertainty (the module's notes say what it adds up); None where the
    rows allow no fit with two richer ones. Where each log error may be
    off by up to `log_bound`, the uncertainty adds the most that can move
    the chosen fit, |rows| @ log_bound, and twice the most it can move any
    move counted; a richer fit's move counts only beyond what the bound can
    make of it."""
    factorisation = factors(log_h)
    every = nested_fits(factorisation, log_error)
    if len(every) < 3:
        return None
    variance = every[-1].variance
    noise_t = student_t(every[-1].freedom)
    candidates = []
    for corrections, chosen in enumerate(every[:-2]):
        following = every[corrections + 1]
        counted = [following, *(other for other in every[corrections + 2:]
                                if significant(other, chosen, variance, log_bound))]
        rest = noise_t * move_noise(following, chosen, variance) + chosen.scatter
        if log_bound is not None:
            rest = rest + np.abs(chosen.rows) @ log_bound
        candidates.append((chosen, counted, rest))

    # Another shape only adds to an uncertainty: it is weighed for the
    # candidates in order of their uncertainty without it, until the best
    # found so far is below the next one's.
    def without_shapes(candidate):
        chosen, counted, rest = candidate
        return candidate_uncertainty(chosen, counted, rest, log_bound)[1]

    candidates.sort(key=without_shapes)
    shapes = None
    best = None
    for chosen, counted, rest in candidates:
        if best is not None and best.uncertainty[1] <= without_shapes((chosen, counted, rest)):
            break
        if shapes is None:
            shapes = [other for poorer in every[:-1]
                      for other in other_shapes(factorisation, log_error, poorer)]
        counted = counted + [other for other in shapes
                             if shown(other, every, chosen, variance)
                             and significant(other, chosen, variance, log_bound)]
        total = candidate_uncertainty(chosen, counted, rest, log_bound)
        if best is None or total[1] < best.uncertainty[1]:
            best = Choice(chosen, total)
    return best


def shown(other, every, chosen, variance):
    """Whether the rows show the correction of another shape in `other`:
    beside as many corrections as the chosen fit or more, it fits about as
    well as one more power does; beside fewer, it fits better than the power
    in its place by more than noise can, and no worse than the chosen fit."""
    if other.corrections >= chosen.corrections:
        return other.variance * SHAPE_RATIO < every[other.corrections + 1].variance
    threshold = SIGNIFICANT**2 * variance
    return (residual(every[other.corrections + 1]) - residual(other) > threshold
            and residual(other) - residual(chosen) < threshold)


def residual(one):
    """The sum of squares of a fit's residual."""
    return one.variance * one.freedom


def candidate_uncertainty(chosen, counted, rest, log_bound):
    """The uncertainty of the fit `chosen`: twice the largest move to the
    fits `counted` and twice the most the bound can change any of those
    moves, and the rest."""
    move = np.max([np.abs(other.estimate - chosen.estimate) for other in counted], axis=0)
    apart = np.max([bound_move(other, chosen, log_bound) for other in counted], axis=0)
    return MOVE_FACTOR * (move + apart) + rest


def other_shapes(factorisation, log_error, powers):
    """The fit `powers` with a correction of each other shape in place of
    the next power, where the rows leave a degree of freedom for it."""
    if powers.freedom < 2:
        return []
    return [shape_fit(factorisation, log_error, powers.corrections, shape) for shape in SHAPES]


def significant(other, chosen, variance, log_bound=None):
    """Whether `other` moves the chosen fit's log C or p by more than
    SIGNIFICANT times that move's noise, and by more than the bound on the
    errors can move it."""
    moved = np.abs(other.estimate - chosen.estimate)
    return bool(np.any(moved > SIGNIFICANT * move_noise(other, chosen, variance)
                       + bound_move(other, chosen, log_bound)))


def bound_move(other, chosen, log_bound):
    """The most that errors off by up to `log_bound` (in log) can change the
    move from `chosen` to `other`: exact, as both are linear maps."""
    if log_bound is None:
        return np.zeros(2)
    return np.abs(other.rows - chosen.rows) @ log_bound
