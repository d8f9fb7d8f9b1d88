"""A round-off floor: where the finest rows' errors stand 1.5 times or more
above the law fitted to the coarser half of h, beyond what a bound given on
the errors allows and more than 10 times that bound, they level off
instead of following it. The rows near it are left out, and the floor, the
largest error among the rows above the law, is taken as a bound on what it
adds to the rows kept."""

import math

import numpy as np

from .model_choice import choose

BOUND_MARGIN = 10
FLOOR_FACTOR = 1.5  # an error this many times the law's is the floor's
# The rows kept are those whose error is at least one of these times the
# floor: the one that leaves the smallest uncertainty of p.
FLOOR_MARGINS = tuple(10.0**power for power in range(1, 8))
COARSE_OCTAVES = 2


def floor(h, error, error_bound=0.0):
    """Where the finest rows level off or rise instead of following the
    law: the largest error among the rows that stand more than
    FLOOR_FACTOR times above it, beyond what `error_bound` can add (the
    floor), or None where they follow it."""
    log_h, log_error = np.log(h), np.log(error)
    span = log_h.max() - log_h.min()
    if span < (COARSE_OCTAVES + 1) * math.log(2):
        return None  # no finer rows to hold against a law of two octaves
    coarse = log_h >= log_h.max() - max(span / 2, COARSE_OCTAVES * math.log(2))
    choice = choose(log_h[coarse], log_error[coarse])
    if choice is None:
        return None
    log_constant, order = choice.fit.estimate
    law = np.exp(log_constant + order * log_h)
    # A floor no higher than a few times the bound given is that bound's.
    above = (error - error_bound > FLOOR_FACTOR * law) & (error > BOUND_MARGIN * error_bound)
    finest = log_h <= log_h.min() + math.log(2) / 4
    if np.mean(above[finest]) <= 0.5:  # the finest quarter octave follows the law
        return None
    return float(error[above & ~coarse].max()) if np.any(above & ~coarse) else None
