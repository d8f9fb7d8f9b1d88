"""How often observed_order's uncertainty holds the truth, and how wide it
is, on seeded random laws: the model's own laws, noisy rows just over two
octaves, the fewest rows, round-off floors and error bounds (corrections
of other shapes: test_other_shapes.py). docs/report.md's table of coverage
states what these measure (seeds named there)."""

import numpy as np
import pytest

from calibration import SEED, KINDS, answers, calibration_law, distance, model_laws
from convergence_report import model_choice, order
from convergence_report.fits import fit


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
    the measured rate, none beyond 3 uncertainties (measured: 96.6% of
    207, the farthest 1.86 away; 93 refused)."""
    distances, _, refusals = answers(floor_laws())
    assert all(refusal.startswith(("the errors level off at about ",
                                   "the errors stand on a floor at about ",
                                   "the errors fall at the coarsest rows, then stop"))
               for refusal in refusals)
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


# Errors printed to a few digits ---------------------------------------------

def printed_laws(style, laws=200):
    """Laws C h^p (1 + a h), p from 1 to 6, on n from 4..20 to 200..2000,
    their errors printed as a table holds them: to 4 to 10 decimals (`style`
    "fixed", as %.8f writes them; only those whose rows 10 units or more
    above 0 span 2 octaves), or to 2 to 6 digits after the point of an
    exponent ("scientific", as %.4e): (h, printed errors, each row's bound,
    p, C, the rows 10 units or more above 0)."""
    rng = np.random.default_rng([SEED, 61, len(style)])
    made = 0
    while made < laws:
        p, constant, a = rng.uniform(1, 6), 10 ** rng.uniform(-2, 1), rng.uniform(-1, 1)
        h = 4 / np.arange(rng.integers(4, 20), rng.integers(200, 2000))
        errors = constant * h**p * (1 + a * h)
        if style == "fixed":
            digits = int(rng.integers(4, 11))
            printed = np.array([float(f"{error:.{digits}f}") for error in errors])
            bound = np.full(h.size, 0.5 * 10.0**-digits)
        else:
            digits = int(rng.integers(2, 7))
            printed = np.array([float(f"{error:.{digits}e}") for error in errors])
            bound = 0.5 * 10.0 ** (np.floor(np.log10(printed)) - digits)
        above = h[printed >= 20 * bound]
        if above.size < 6 or np.log2(above.max() / above.min()) < 2:
            continue
        made += 1
        yield h, printed, bound, p, constant


@pytest.mark.parametrize("style", ["fixed", "scientific"])
def test_errors_printed_to_a_few_digits_are_answered_and_covered(style):
    """Each row's bound half its last printed digit: answered at least 95%
    and p and C covered at least 98% (measured: all 200 answered and
    covered, the farthest 0.36 of their uncertainties away, in each style;
    the median uncertainty of p 0.013 fixed, 0.00015 scientific); never
    "unsettled", as the rows 10 units above 0 span 2 octaves."""
    distances, refusals = [], []
    for h, printed, bound, p, constant in printed_laws(style):
        try:
            fitted = order.observed_order(h, printed, bound)
        except ValueError as refused:
            refusals.append(str(refused))
            continue
        assert fitted.bound.startswith("half the last printed digit of each error")
        distances.append(distance(fitted, p, constant))
    assert len(distances) >= 0.95 * (len(distances) + len(refusals))
    assert np.mean(np.array(distances) <= 1) >= 0.98
    assert not any("unsettled" in refusal for refusal in refusals)
