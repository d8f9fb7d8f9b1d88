"""The fits a choice of model weighs, made at once as stacked arrays,
against the same fits made one by one: each fit's own columns, solved by
numpy's least squares (an SVD) with nothing shared between fits."""

import numpy as np
import pytest

from convergence_report import fits, model_choice

RNG = np.random.default_rng(20270101)


def series(kind):
    """Step sizes and errors of a law C h^p (1 + corrections), as users'
    rows come."""
    if kind == "consecutive n":
        h = 4 / np.arange(10, 200)
    elif kind == "halvings":
        h = 0.4 / 2.0 ** np.arange(10)
    elif kind == "random h":
        h = 0.3 / 2 ** RNG.uniform(0, 5, 60)
    elif kind == "few rows":
        h = 0.4 / 2 ** np.linspace(0, 2, 7)
    elif kind == "noisy rows":
        h = 4 / np.arange(20, 400)
    else:
        h = 4 / np.arange(10, 10010)
    errors = 0.3 * h**2.5 * (1 + 0.4 * h - 0.3 * h**2 + 0.2 * h**3 + 0.1 * np.sqrt(h))
    if kind == "noisy rows":
        errors = errors * (1 + 1e-5 * RNG.standard_normal(h.size))
    return np.log(h), np.log(errors)


def one_by_one(log_h, log_error, corrections, shape):
    """One fit from its own columns: (log C, p), its map, the residual's
    variance."""
    log_x = log_h - log_h.max()
    x = np.exp(log_x)
    columns = [np.ones_like(x), log_x] + [x**power for power in range(1, corrections + 1)]
    if shape is not None:
        columns.append(x * log_x if shape == "x log x" else x**shape)
    design = np.column_stack(columns)
    scale = np.linalg.norm(design, axis=0)
    inverse = np.linalg.pinv(design / scale)[:2] / scale[:2, np.newaxis]
    rows = np.vstack([inverse[0] - log_h.max() * inverse[1], inverse[1]])
    residual = log_error - design @ np.linalg.lstsq(design, log_error, rcond=None)[0]
    freedom = log_h.size - design.shape[1]
    return rows, rows @ log_error, residual @ residual / freedom


@pytest.mark.parametrize("kind", ["consecutive n", "halvings", "random h", "few rows",
                                  "noisy rows", "10,000 rows"])
def test_the_stacked_fits_are_the_fits_made_one_by_one(kind):
    """Every fit, nested or with another shape: the same map, estimate and
    residual. Their differences are the rounding of fits whose columns lie
    close together, measured here at most: 1.9e-9 of the map's size (its
    rows' norms); for an estimate, 2.1e-14 of the map's size times the log
    errors' (what rounding in the map can move it); for the residual sum of
    squares, 7.7e-14 of its root times the log errors'. Allowed ten times
    that."""
    log_h, log_error = series(kind)
    stacked = fits.fits_of(model_choice.factors(log_h), log_error)
    assert stacked.corrections.size == np.count_nonzero(stacked.nested) * 7 - 6
    for index in range(stacked.corrections.size):
        fit = stacked.one(index)
        rows, estimate, variance = one_by_one(log_h, log_error, fit.corrections, fit.shape)
        size = np.linalg.norm(rows, axis=1)
        assert np.all(np.linalg.norm(fit.rows - rows, axis=1) <= 2e-8 * size)
        reach = np.linalg.norm(log_error)
        assert np.all(np.abs(fit.estimate - estimate) <= 2e-13 * size * reach)
        residual, expected = fit.variance * fit.freedom, variance * fit.freedom
        assert abs(residual - expected) <= 1e-12 * np.sqrt(expected) * reach
        assert fit.freedom == log_h.size - fit.corrections - 2 - (fit.shape is not None)


def test_move_noise_is_the_norm_of_the_difference_of_the_maps():
    """Against a nested fit, any fit's move noise from the coordinates is
    the one its map in the rows gives."""
    log_h, log_error = series("random h")
    stacked = fits.fits_of(model_choice.factors(log_h), log_error)
    every = stacked.rows(slice(None))
    for chosen in range(np.count_nonzero(stacked.nested)):
        from_rows = np.sqrt(2.0 * np.sum((every - every[chosen])**2, axis=2))
        assert fits.move_noise(stacked, np.array([chosen]), 2.0)[0] == pytest.approx(
            from_rows, rel=1e-9, abs=1e-9 * np.max(from_rows))
