"""Seeded random laws of every family users' rows come as, and how far
observed_order's figures lie from their truth: shared by the calibration
suites (test_calibration.py, test_other_shapes.py), whose figures
docs/report.md's table of coverage states (seeds named there)."""

import numpy as np

from convergence_report import order

SEED = 20261216
LAWS = 1000  # of each kind of series, in the model's family
KINDS = ["consecutive n", "halvings", "random h"]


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


def calibration_law(rng, h, first_correction=lambda h: h, noisy=True):
    """p from 0.5 to 6, C over 7 decades, four corrections from -1 to 1
    (the first h, or what `first_correction` makes of h; then h^2, h^3 and
    h^4), and no noise in a third of the laws, else relative noise from
    1e-8 to 1e-4: (p, C, errors, noise)."""
    p, constant = rng.uniform(0.5, 6), 10 ** rng.uniform(-3.5, 3.5)
    corrections = rng.uniform(-1, 1, 4)
    factor = 1 + corrections[0] * first_correction(h) + sum(
        correction * h**power for power, correction in enumerate(corrections[1:], 2))
    noise = 0.0 if rng.random() < 1 / 3 or not noisy else 10 ** rng.uniform(-8, -4)
    errors = constant * h**p * factor * (1 + noise * rng.standard_normal(h.size))
    return p, constant, errors, noise


def distance(fitted, p, constant):
    """How far the truth lies from the figures, in their uncertainties."""
    return max(abs(fitted.order - p) / fitted.uncertainty,
               abs(fitted.constant - constant) / fitted.constant_uncertainty)


def answers(laws):
    """For (h, errors, p, C) laws: the distances of those answered, the
    uncertainties of p, and the refusals' texts."""
    distances, uncertainties, refusals = [], [], []
    for h, errors, p, constant in laws:
        try:
            fitted = order.observed_order(h, errors)
        except ValueError as refused:
            refusals.append(str(refused))
            continue
        distances.append(distance(fitted, p, constant))
        uncertainties.append(fitted.uncertainty)
    return np.array(distances), np.array(uncertainties), refusals


def model_laws(kind, laws=LAWS, first_correction=lambda h: h, seed=0, noisy=True):
    rng = np.random.default_rng([SEED, len(kind), seed])
    for _ in range(laws):
        h = calibration_series(rng, kind)
        p, constant, errors, _ = calibration_law(rng, h, first_correction, noisy)
        yield h, errors, p, constant
