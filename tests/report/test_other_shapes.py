"""How often observed_order's uncertainty holds the truth on the model's
laws whose first correction has another shape: h^0.5, h log h, h^0.3,
h^q. docs/report.md's table of coverage states what these measure."""

import numpy as np
import pytest

from calibration import SEED, calibration_law, calibration_series, distance
from convergence_report import order
from convergence_report.fits import fit


def power_correction(rng):
    """A first correction s h^q, q from 0.25 to 0.75, |s| from 0.02 to 1."""
    q, size = rng.uniform(0.25, 0.75), 10 ** rng.uniform(np.log10(0.02), 0)
    sign = rng.choice([-1, 1])
    return lambda h: sign * size * h**q


OTHER_SHAPES = {
    "h^0.5": lambda rng: np.sqrt,
    "h log h": lambda rng: lambda h: h * np.log(h),
    "two powers, p and p + 0.3": lambda rng: lambda h: h**0.3,
    "h^q, q from 0.25 to 0.75": power_correction,
}
# The coverage measured on these 300 laws of each, which the tests hold.
OTHER_SHAPES_MEASURED = {
    ("h^0.5", "consecutive n"): 0.973, ("h^0.5", "halvings"): 1.0,
    ("h^0.5", "random h"): 0.977,
    ("h log h", "consecutive n"): 0.983, ("h log h", "halvings"): 1.0,
    ("h log h", "random h"): 0.983,
    ("two powers, p and p + 0.3", "consecutive n"): 0.973,
    ("two powers, p and p + 0.3", "halvings"): 1.0,
    ("two powers, p and p + 0.3", "random h"): 0.98,
    ("h^q, q from 0.25 to 0.75", "consecutive n"): 0.92,
    ("h^q, q from 0.25 to 0.75", "halvings"): 0.997,
    ("h^q, q from 0.25 to 0.75", "random h"): 0.917,
}
# Rows whose noise hides the correction: the chosen law of the model's kind
# fits them with a residual variance within this many times the noise's.
HIDDEN_VARIANCE = 1.5


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("shape, kind", list(OTHER_SHAPES_MEASURED))
def test_a_correction_of_another_shape_widens_the_uncertainty(shape, kind):
    """The docs' laws with their first correction of another shape: the
    coverage docs/report.md states, or better. Where the rows show the
    correction (no noise, or the chosen law fits them worse than their
    noise allows), at least 98% covered and no miss beyond 3 (measured:
    98.4% to 100%, the farthest 1.80 away); every miss beyond that is of
    rows that a law of the model's kind fits to within their noise, which
    no figure drawn from them can tell from the true law."""
    rng = np.random.default_rng([SEED, len(kind), len(shape)])
    distances, shown = [], []
    for _ in range(300):
        h = calibration_series(rng, kind)
        p, constant, errors, noise = calibration_law(rng, h, OTHER_SHAPES[shape](rng))
        fitted = order.observed_order(h, errors)
        assert fitted.left_out == 0  # no floor here
        distances.append(distance(fitted, p, constant))
        chosen = fit(np.log(h), np.log(errors), fitted.corrections)
        shown.append(noise == 0 or chosen.variance > HIDDEN_VARIANCE * noise**2)
    distances, shown = np.array(distances), np.array(shown)
    assert np.mean(distances <= 1) >= OTHER_SHAPES_MEASURED[shape, kind] - 0.005
    assert np.mean(distances[shown] <= 1) >= 0.98 and distances[shown].max() <= 3
