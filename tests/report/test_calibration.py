"""How often observed_order's uncertainty holds the truth, and how wide it
is, on seeded random laws of every family users' rows come as: the model's
own laws, noisy rows just over two octaves, the fewest rows, corrections of
other shapes, round-off floors and error bounds. docs/report.md's table of
coverage states what these measure (seeds named there)."""

import numpy as np
import pytest

from convergence_report import model_choice, order
from convergence_report.fits import fit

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


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("kind", KINDS)
def test_the_models_own_laws_are_covered_and_tight(kind):
    """At least 98% covered, no miss beyond 3 uncertainties, none refused
    (measured: 2,999 of 3,000, the farthest 1.43 away); without noise the
    median uncertainty of p is at most 3e-5 (measured 5e-9 to 1.5e-7)."""
    distances, _, refusals = answers(model_laws(kind))
    assert refusals == []
    assert np.mean(distances <= 1) >= 0.98 and distances.max() <= 3
    _, quiet, _ = answers(model_laws(kind, laws=200, seed=1, noisy=False))
    assert np.median(quiet) <= 3e-5


@pytest.mark.filterwarnings("error")
def test_short_rows_with_corrections_of_a_half_are_tight():
    """n = 10 to 300, corrections of about 0.5 of either sign up to h^4:
    median uncertainty of p at most 1e-4 (measured 1.7e-5), all covered."""
    rng = np.random.default_rng([SEED, 300])
    h = 4 / np.arange(10, 301)
    laws = []
    for _ in range(100):
        p = rng.uniform(0.5, 6)
        corrections = rng.choice([-1, 1], 4) * rng.uniform(0.4, 0.6, 4)
        errors = h**p * (1 + sum(c * h**power for power, c in enumerate(corrections, 1)))
        laws.append((h, errors, p, 1.0))
    distances, uncertainties, refusals = answers(laws)
    assert refusals == [] and np.all(distances <= 1)
    assert np.median(uncertainties) <= 1e-4


def noisy_short_laws(laws=500):
    """Consecutive n over 2 to 2.3 octaves, p from 0.5 to 6, three
    corrections, relative noise from 1e-8 to 1e-4."""
    rng = np.random.default_rng([SEED, 2])
    for _ in range(laws):
        first = int(rng.integers(10, 200))
        h = 4 / np.arange(first, int(first * 2 ** rng.uniform(2.0, 2.3)) + 1)
        p, corrections = rng.uniform(0.5, 6), rng.uniform(-1, 1, 3)
        noise = 10 ** rng.uniform(-8, -4)
        errors = 0.5 * h**p * (1 + sum(c * h**power for power, c in enumerate(corrections, 1)))
        yield h, errors * (1 + noise * rng.standard_normal(h.size)), p, 0.5


@pytest.mark.filterwarnings("error")
def test_noisy_rows_just_over_two_octaves_are_answered_never_inflated():
    """Never refused; 98% covered; the uncertainty of p within 10 times the
    larger of the plain fit's 99% scatter and its true error at the 90th
    percentile (measured 7.6), the plain fit being log C, p and two
    corrections over every row."""
    laws = list(noisy_short_laws())
    distances, uncertainties, refusals = answers(laws)
    assert refusals == []
    assert np.mean(distances <= 1) >= 0.98 and distances.max() <= 3
    plain = [fit(np.log(h), np.log(errors), 2) for h, errors, _, _ in laws]
    reference = [max(f.scatter[1], abs(f.estimate[1] - p)) for f, (_, _, p, _) in zip(plain, laws)]
    assert np.percentile(uncertainties / np.array(reference), 90) <= 10


def test_the_issues_noisy_example_is_answered():
    """h = 4/n, n = 117 to 481, e = 0.5 h^3 (1 + 0.3 h - 0.2 h^2), relative
    noise 5e-5: answered, and within its uncertainty."""
    rng = np.random.default_rng([SEED, 3])
    h = 4 / np.arange(117, 482)
    for _ in range(20):
        errors = 0.5 * h**3 * (1 + 0.3 * h - 0.2 * h**2) * (1 + 5e-5 * rng.standard_normal(h.size))
        fitted = order.observed_order(h, errors)
        assert distance(fitted, 3, 0.5) <= 1 and fitted.uncertainty < 0.02


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("rows", [6, 7, 8])
def test_the_fewest_rows_over_exactly_two_octaves_are_covered(rows):
    """6 to 8 rows evenly spread over exactly two octaves: 98% covered, no
    miss beyond 3 (measured: 1,499 of 1,500, the farthest 1.64 away)."""
    rng = np.random.default_rng([SEED, rows])
    laws = []
    for _ in range(500):
        h = rng.uniform(0.05, 0.4) / 2 ** np.linspace(0, 2, rows)
        p, constant, errors, _ = calibration_law(rng, h)
        laws.append((h, errors, p, constant))
    distances, _, refusals = answers(laws)
    assert refusals == []
    assert np.mean(distances <= 1) >= 0.98 and distances.max() <= 3


@pytest.mark.filterwarnings("error")
def test_scattered_rows_are_covered_at_the_same_rate_not_at_one_sigma():
    """p = 2 on 16 halvings from h = 0.4, each error scattered by 1e-3 of
    itself: the scatter counts at 99%, as Student's t gives it."""
    rng = np.random.default_rng(SEED)
    h = 0.4 / 2.0 ** np.arange(16)
    laws = []
    for _ in range(400):
        corrections = rng.uniform(-1, 1, 4)
        errors = h**2 * (1 + sum(c * h**power for power, c in enumerate(corrections, 1)))
        laws.append((h, errors * (1 + 1e-3 * rng.standard_normal(h.size)), 2, 1.0))
    distances, _, refusals = answers(laws)
    assert refusals == []
    assert np.mean(distances <= 1) >= 0.98 and distances.max() <= 3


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


def floor_laws(laws=300):
    """The model's laws on consecutive n over 3 to 8 octaves, plus a floor:
    |N(0, 1)| times an error that 10% to 90% of the law's rows fall
    below."""
    rng = np.random.default_rng([SEED, 4])
    for _ in range(laws):
        first = int(rng.integers(10, 60))
        h = 4 / np.arange(first, int(first * 2 ** rng.uniform(3, 8)) + 1)
        p, constant, corrections = rng.uniform(0.5, 6), 10 ** rng.uniform(-2, 2), \
            rng.uniform(-1, 1, 3)
        law = constant * h**p * (1 + sum(c * h**power for power, c in enumerate(corrections, 1)))
        level = np.quantile(law, rng.uniform(0.1, 0.9))
        yield h, law + level * np.abs(rng.standard_normal(h.size)), p, constant


@pytest.mark.filterwarnings("error")
def test_a_round_off_floor_is_left_out_or_named():
    """Answered or refused with the floor named; answered ones covered at
    the measured rate, none beyond 3 uncertainties (measured: 96.1% of
    181, the farthest 1.86 away; 119 refused)."""
    distances, _, refusals = answers(floor_laws())
    assert all(refusal.startswith("the errors level off at about ") for refusal in refusals)
    assert np.mean(distances <= 1) >= 0.96 and distances.max() <= 3


def test_the_issues_floor_example_leaves_the_floor_out():
    """e = 0.2 h^6 (1 + 0.5 h) + 1e-13 |N(0, 1)| on n = 10 to 3000: the
    rows in the floor are left out, and the figures hold the truth."""
    rng = np.random.default_rng([SEED, 5])
    h = 4 / np.arange(10, 3001)
    for _ in range(5):
        errors = 0.2 * h**6 * (1 + 0.5 * h) + 1e-13 * np.abs(rng.standard_normal(h.size))
        fitted = order.observed_order(h, errors)
        assert distance(fitted, 6, 0.2) <= 1 and fitted.uncertainty < 0.01
        assert fitted.left_out > 2900 and fitted.rows + fitted.left_out == h.size
        assert "finer rows left out (their errors level off)" in repr(fitted)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("share", [0.0, 1e-9, 1e-6, 1e-3, 0.3, 0.9, 1 - 1e-6])
def test_every_error_bound_gets_an_answer_that_holds_against_a_push(share):
    """Errors moved by the bound (`share` of the smallest error as moved),
    each the way that moves the chosen fit's p most, up or down: the
    figures still hold the truth at the model's rate (measured: 99.9% of
    840, the farthest 1.03 away), and the answer is finite however close the bound
    comes to the smallest error."""
    rng = np.random.default_rng([SEED, 6])
    distances = []
    for _ in range(60):
        h = 4 / np.arange(10, int(10 * 2 ** rng.uniform(2.1, 6)) + 1)
        p, constant, corrections = rng.uniform(0.5, 6), 10 ** rng.uniform(-2, 2), \
            rng.uniform(-1, 1, 3)
        law = constant * h**p * (1 + sum(c * h**power for power, c in enumerate(corrections, 1)))
        # The bound, below every error moved down by it.
        bound = share * law.min() / (1 + share)
        log_bound = -np.log1p(-bound / law)
        chosen = model_choice.choose(np.log(h), np.log(law), log_bound if bound else None)
        for sign in (1, -1):
            pushed = law + sign * np.sign(chosen.fit.rows[1]) * bound
            fitted = order.observed_order(h, pushed, bound)
            assert np.isfinite([fitted.uncertainty, fitted.constant_uncertainty]).all()
            distances.append(distance(fitted, p, constant))
    assert np.mean(np.array(distances) <= 1) >= 0.98 and max(distances) <= 3
