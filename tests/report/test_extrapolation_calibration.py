"""How often the fit of values alone holds the truth, on seeded random laws
y = y0 + C h^p (1 + a x + b x^2 + c x^3), x = h / h_max, with and without
noise: many rows of three kinds, 4 and 5 grids, and 3 grids (the grid
convergence index). docs/report.md states what these measure."""

import functools

import numpy as np
import pytest

from convergence_report import extrapolate

SEED = 20270102
LAWS = 100
KINDS = ("consecutive n", "halvings", "random h")


def step_sizes(rng, kind):
    """Consecutive n over 2 to 6 octaves from n = 10 to 60, 6 to 15
    halvings, 6 to 200 random h over 2 to 8 octaves, or `kind` = 3, 4 or
    5 grids of ratio 2."""
    if kind == "consecutive n":
        first = int(rng.integers(10, 60))
        return 4 / np.arange(first, int(first * 2 ** rng.uniform(2, 6)) + 1)
    if kind == "halvings":
        return rng.uniform(0.1, 0.5) / 2.0 ** np.arange(rng.integers(6, 16))
    if kind == "random h":
        top = rng.uniform(0.1, 0.5)
        h = top * 2.0 ** -rng.uniform(0, rng.uniform(2, 8), rng.integers(6, 200))
        h[:2] = top, top / 4  # two octaves at least
        return h
    return rng.uniform(0.05, 0.5) / 2.0 ** np.arange(kind)


def value_laws(kind, noisy, laws=LAWS):
    """(h, values, y0, p) of random laws: p from 0.5 to 6, C and y0 of
    either sign and sizes 1e-2 to 1e2 and 1e-3 to 1e3, corrections from -1
    to 1; noise (where `noisy`) of 1e-9 to 1e-4 times the smallest change
    from the limit."""
    rng = np.random.default_rng([SEED, len(str(kind)), noisy])
    for _ in range(laws):
        h = step_sizes(rng, kind)
        p, constant = rng.uniform(0.5, 6), rng.choice([-1, 1]) * 10 ** rng.uniform(-2, 2)
        y0 = rng.choice([-1, 1]) * 10 ** rng.uniform(-3, 3)
        x = h / h.max()
        corrections = rng.uniform(-1, 1, 3)
        change = constant * h**p * (1 + sum(c * x**k for k, c in enumerate(corrections, 1)))
        values = y0 + change
        if noisy:
            values = values + (10 ** rng.uniform(-9, -4) * np.abs(change).min()
                               * rng.standard_normal(h.size))
        yield h, values, y0, p


@functools.lru_cache(maxsize=None)
def measured(kind, noisy):
    """Of the laws answered with a measured band: the distances of the
    limit and of p from the truth, in their uncertainties, and the
    limits' relative uncertainties; of those given the grid convergence
    index: whether its band about the finest value holds the limit; the
    refusals' texts."""
    limit, order, relative, gci, refusals = [], [], [], [], []
    for h, values, y0, p in value_laws(kind, noisy):
        try:
            fitted = extrapolate(h, values)
        except ValueError as refused:
            refusals.append(str(refused))
            continue
        if fitted.measured:
            limit.append(abs(fitted.limit - y0) / fitted.limit_uncertainty)
            order.append(abs(fitted.order - p) / fitted.order_uncertainty)
            relative.append(fitted.limit_uncertainty / abs(y0))
        else:
            gci.append(abs(fitted.finest_value - y0) <= fitted.gci)
    return np.array(limit), np.array(order), np.array(relative), np.array(gci), refusals


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("noisy", [False, True], ids=["clean", "noisy"])
@pytest.mark.parametrize("kind", KINDS)
def test_many_rows_hold_the_limit_and_the_order(kind, noisy):
    """Limit covered in 99% or more, p in 98% or more, none more than 3
    uncertainties off; on clean rows the median uncertainty of the limit
    at most 1e-12 of it (measured, of 100 laws each: limit 99% to 100%,
    the farthest 1.36 away; p 99% to 100%, the farthest 1.37; median
    relative uncertainty 2e-16 to 1.2e-15 clean, 7e-15 to 1.1e-12 noisy;
    1 refused, clean halvings)."""
    limit, order, relative, _, refusals = measured(kind, noisy)
    assert limit.size + len(refusals) == LAWS and len(refusals) <= 1
    assert np.mean(limit <= 1) >= 0.99 and np.mean(order <= 1) >= 0.98
    assert limit.max() <= 3 and order.max() <= 3
    if not noisy:
        assert np.median(relative) <= 1e-12


@pytest.mark.parametrize("noisy", [False, True], ids=["clean", "noisy"])
@pytest.mark.parametrize("grids", [4, 5])
def test_four_or_five_grids_hold_the_limit(grids, noisy):
    """The limit covered in 97% or more, by a measured band where the rows
    allow one, else by the grid convergence index of the finest three;
    refused only where the values oscillate or diverge (measured: 75 to
    98 measured bands of 100, every limit held; p held in 98% of 4 grids,
    100% of 5)."""
    limit, order, _, gci, refusals = measured(grids, noisy)
    held = np.r_[limit <= 1, gci]
    assert held.size + len(refusals) == LAWS and np.mean(held) >= 0.97
    assert np.mean(order <= 1) >= 0.97
    assert all(refusal.startswith(("the values oscillate", "the values diverge"))
               for refusal in refusals)


@pytest.mark.parametrize("noisy", [False, True], ids=["clean", "noisy"])
def test_three_grids_get_the_conventions_band_at_its_measured_rate(noisy):
    """The grid convergence index's band about the finest value, safety
    factor 1.25, holds the limit in about half the laws answered, as
    docs/report.md says (measured: 56% and 53%): it is the convention's,
    not measured. The rest are refused as oscillating or diverging."""
    _, _, _, gci, refusals = measured(3, noisy)
    assert gci.size + len(refusals) == LAWS and 0.4 <= np.mean(gci) <= 0.7
    assert all(refusal.startswith(("the values oscillate", "the values diverge"))
               for refusal in refusals)


# Rows at the fine end: round-off and noise -----------------------------------

FINE_END_LAWS = 300


def fine_end_laws(family):
    """(h, values, y0, p) of the laws value_laws makes, by its three kinds
    in turn, whose finest rows reach the rows' round-off or noise:
    "round-off", 15 to 39 halvings without noise, the finest values y0 to
    the last bits; "absolute noise" of 1e-10 |y0|; "relative noise" of
    1e-6 of each value's change from the limit."""
    rng = np.random.default_rng([SEED, 64, len(family)])
    for law in range(FINE_END_LAWS):
        if family == "round-off":
            h = rng.uniform(0.1, 0.5) / 2.0 ** np.arange(rng.integers(15, 40))
        else:
            h = step_sizes(rng, KINDS[law % 3])
        p, constant = rng.uniform(0.5, 6), rng.choice([-1, 1]) * 10 ** rng.uniform(-2, 2)
        y0 = rng.choice([-1, 1]) * 10 ** rng.uniform(-3, 3)
        x = h / h.max()
        corrections = rng.uniform(-1, 1, 3)
        change = constant * h**p * (1 + sum(c * x**k for k, c in enumerate(corrections, 1)))
        noise = {"round-off": 0.0, "absolute noise": 1e-10 * abs(y0) * np.ones(h.size),
                 "relative noise": 1e-6 * change}[family]
        yield h, y0 + change + noise * rng.standard_normal(h.size), y0, p


@functools.lru_cache(maxsize=None)
def fine_end_answers(family):
    """fine_end_laws' laws fitted, as distances_of gives them."""
    return distances_of(fine_end_laws(family))


def distances_of(laws):
    """(h, values, y0, p) laws fitted: the distances of the limit and of p
    from the truth in their uncertainties (the grid convergence index's
    band for the limit, where it stands in), and the refusals' texts."""
    limit, order, refusals = [], [], []
    for h, values, y0, p in laws:
        try:
            fitted = extrapolate(h, values)
        except ValueError as refused:
            refusals.append(str(refused))
            continue
        band = fitted.limit_uncertainty if fitted.measured else fitted.gci
        limit.append(abs(fitted.limit - y0) / band)
        if fitted.measured:
            order.append(abs(fitted.order - p) / fitted.order_uncertainty)
    return np.array(limit), np.array(order), refusals


def test_clean_laws_to_round_off_are_answered_and_covered():
    """Answered 98% or more, the limit covered in 99%, p in 98%, none more
    than 3 uncertainties off (measured: 298 of 300 answered, every limit
    and p covered; before the finest rows' round-off was told apart from
    divergence, 295, one limit missed)."""
    limit, order, refusals = fine_end_answers("round-off")
    assert limit.size >= 297
    assert np.mean(limit <= 1) >= 0.99 and np.mean(order <= 1) >= 0.98
    assert limit.max() <= 3 and order.max() <= 3


@pytest.mark.parametrize("family", ["absolute noise", "relative noise"])
def test_noisy_laws_are_answered_and_never_said_to_oscillate_or_diverge(family):
    """Answered 95% or more, the limit covered in 98%; no refusal says the
    values oscillate or diverge: their noise turns back at random
    (measured: 296 and 300 of 300 answered, every limit covered; the
    absolute noise's refusals say the values scatter as noise does, or
    follow no law). p within 6 uncertainties (measured: 5.5 the farthest
    with absolute noise, 1.1 with relative noise; 89, a richer fit of 11
    rows led by a trace taken for the law of its next power)."""
    limit, order, refusals = fine_end_answers(family)
    assert limit.size >= 0.95 * FINE_END_LAWS and np.mean(limit <= 1) >= 0.98
    assert order.max() <= 6
    assert not any(("oscillate" in refusal or "diverge" in refusal) for refusal in refusals)


# Explicit methods whose coarsest steps pass the stability limit ---------------

STIFF_LAWS = 150


def stiff_ends(method, stiffness, steps):
    """y(1) of y' = -stiffness (y - cos t) - sin t, y(0) = 1 (exactly
    cos t), by explicit Euler, Heun's method or Kutta's third-order method
    in each number of `steps`, all the step counts at once."""
    def slope(t, y):
        return -stiffness * (y - np.cos(t)) - np.sin(t)

    h = 1 / steps
    y = np.ones(steps.size)
    for step in range(int(steps.max())):
        going = step < steps
        t, now, size = step * h[going], y[going], h[going]
        k1 = slope(t, now)
        if method == "euler":
            new = now + size * k1
        elif method == "heun":
            new = now + size / 2 * (k1 + slope(t + size, now + size * k1))
        else:
            k2 = slope(t + size / 2, now + size / 2 * k1)
            k3 = slope(t + size, now - size * k1 + 2 * size * k2)
            new = now + size / 6 * (k1 + 4 * k2 + k3)
        y[going] = new
    return y


def stiff_laws():
    """(h, values, y(1), the method's order): Euler, Heun and RK3 in turn,
    stiffness 10 to 80, from 0.8 to 1 times the step count of the stability
    limit, over 2.2 to 4 octaves."""
    rng = np.random.default_rng([SEED, 64, 3])
    limits, orders = {"euler": 2.0, "heun": 2.0, "rk3": 2.51}, {"euler": 1, "heun": 2, "rk3": 3}
    for law in range(STIFF_LAWS):
        method = ("euler", "heun", "rk3")[law % 3]
        stiffness = rng.uniform(10, 80)
        first = max(2, int(stiffness / limits[method] * rng.uniform(0.8, 1.0)))
        steps = np.arange(first, int(first * 2 ** rng.uniform(2.2, 4)))
        yield 1 / steps, stiff_ends(method, stiffness, steps), np.cos(1.0), orders[method]


def test_explicit_methods_past_their_stability_limit():
    """The limit covered in 95% or more of those answered (measured: 141 of
    150 answered, the rest refused as oscillating, unsettled or with an
    order run up to the highest searched; every one covered, the farthest
    0.89 off; p covered in 135, within 3 uncertainties in 140). Before the
    misfit of residuals that run smooth was counted, 122 of 143 covered
    (85%) and 132 orders: Heun's transients, which do not oscillate, and
    RK3's rows just below a transient left out, give tight bands no law of
    the kind follows (p 3.2 +/- 0.03 for 3). Before a misfit that bends too
    little for noise was counted too, 137 and 138; before the richer fits
    of such rows took the orders of their least sums, 139 and 140, p
    covered in 124. Short of the wanted: RK3 in 24 rows, h lambda 0.47 to
    2.3, has its order 9.7 uncertainties off, as a guard that none gets
    worse."""
    limit, order, _ = distances_of(stiff_laws())
    assert limit.size >= 141 and np.all(limit <= 1)
    assert np.sum(order <= 1) >= 135 and np.sum(order <= 3) >= 140


# Many rows to round-off --------------------------------------------------------

MANY_ROWS = np.arange(10, 100_010)


def many_row_laws():
    """(h, values, y0, p) on 100,000 consecutive n from 10, h = 4 / n, the
    finest values y0 to the last bits: first 2 + 0.3 h^3 (1 + 0.2 h) with
    relative noise 1e-7; then seeded laws, p from 2 to 6, C and y0 of
    either sign and sizes 0.1 to 10, two corrections from -1 to 1, every
    other one with relative noise of 1e-9 to 1e-6."""
    h = 4 / MANY_ROWS
    rng = np.random.default_rng([SEED, 100_000])
    yield h, 2 + 0.3 * h**3 * (1 + 0.2 * h) * (1 + 1e-7 * rng.standard_normal(h.size)), 2.0, 3.0
    x = h / h.max()
    for law in range(5):
        p, constant = rng.uniform(2, 6), rng.choice([-1, 1]) * 10 ** rng.uniform(-1, 1)
        y0 = rng.choice([-1, 1]) * 10 ** rng.uniform(-1, 1)
        a, b = rng.uniform(-1, 1, 2)
        noise = 10 ** rng.uniform(-9, -6) if law % 2 else 0.0
        change = constant * h**p * (1 + a * x + b * x**2)
        yield h, y0 + change * (1 + noise * rng.standard_normal(h.size)), y0, p


def test_many_rows_to_round_off():
    """100,000 rows: every limit and p covered, the order's uncertainty 1e-3
    or less in all 6 (measured: 5e-12 to 4e-4, the first law's 3e-5, p
    0.43 uncertainties off at the farthest; before a richer fit led by a
    rounding's trace was taken for the law of its next power, the clean
    law of p = 3.63 got +/- 6; before a limit was told no closer than its
    doubles in the coarse cuts, p = 5.16 with relative noise 5e-7 got +/-
    6, its coarse rows left out for a limit pinned ever closer by the rows
    at round-off; before the misfit of residuals that run smooth was
    counted, it got +/- 0.00009, 1.03 uncertainties off)."""
    limit, order, widths = [], [], []
    for h, values, y0, p in many_row_laws():
        fitted = extrapolate(h, values)
        limit.append(abs(fitted.limit - y0) / fitted.limit_uncertainty)
        order.append(abs(fitted.order - p) / fitted.order_uncertainty)
        widths.append(fitted.order_uncertainty)
    assert max(limit) <= 1 and max(order) <= 1
    assert max(widths) <= 1e-3 and widths[0] <= 1e-4
