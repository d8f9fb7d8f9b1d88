"""The limit y0, the order p and the constant C of computed values alone:
y(h) = y0 + C h^p (1 + a h + b h^2 + ...), with C of either sign, each
figure with its uncertainty measured from the rows. No exact answer is
needed.

For each p the law is linear in y0, C and the corrections: least squares
of the values against 1, h^p, h^(p+1), ..., h^(p+K) (variable projection).
The p whose fit leaves the least sum of squares is found on a grid of p,
then by Gauss-Newton steps. About that p the fit is a linear map of the
values, as the fits of errors are (fits.py), and the uncertainty of each
figure adds, as for errors (model_choice.py):

- the rows' scatter at 99% (Student's t), through that map; the scatter is
  the richest fit's residual, the one least tainted by corrections left
  out;
- twice the move to K + 1 corrections, and to any richer fit that moves
  it by more than 3 times that move's noise;
- that move's noise at 99%: a correction the scatter hides can be that
  large;
- where the richest fit's residuals run smooth (they change sign too
  seldom for noise, or bend too little from row to row), what values off
  the law by their own residuals move the fit and that move: rows no law
  of the kind follows (a transient that does not oscillate, corrections
  that the coarse rows lie too far out for) are not noise. There no
  richer fit is held at the order of the fit with one correction fewer,
  as it is where freeing its order lowers the sum by no more than noise
  can: each takes the order of its least sum.

K is the number of corrections whose uncertainty of the limit is least;
where that fit's corrections outweigh its leading term even at the
finest row, it leads no row, and the least among the fits that lead
there is taken, where there is one.
The rows that follow the law are found at both ends by law_rows.py, as
for errors, whose notes say what differs for values: coarse rows not yet
on the law (a correction larger than the fitted powers follow widens the
fit of the rows it touches) and fine rows whose values stop changing, or
whose round-off widens the fit, are left out.

Three step sizes (or rows too few for a band) get Roache's grid
convergence index (Celik et al. 2008): the order from the three, the
Richardson limit, and the band about the finest value with the
convention's safety factor 1.25, which is not measured. How often each
band holds, on random laws: docs/report.md."""

import math
from dataclasses import dataclass, field, replace
from statistics import NormalDist

import numpy as np

from . import law_rows
from .columns import paired, real_column
from .fits import student_t
from .formatting import html_table, plus_minus, rounded, step_range
from .order import count_text, fit_key, fit_repr, left_out_text, octaves, plotted, same_fit

FEWEST_ROWS = law_rows.FEWEST_STEPS  # distinct step sizes for a window that leaves rows out
# A value off the curve of all the others by less than this many of its
# doubles' spacing, or of the bound on each value, is no lone row; values
# that change by no more than that spacing do not change.
LONE_ULPS = law_rows.VALUE_ULPS
LONE_SPAN = 0.5  # octaves: the widest rows about a value that can tell it off their curve
LONE_BOUNDS = 4
MEASURED_GRIDS = 4  # and for a measured band: one more than the fit's figures
GCI_GRIDS = 3
CELIK_LARGEST = 64.0  # the largest order three grids are searched for
RICHARDSON_DIGITS = 5
UNTOLD = "untold: the values do not change as h shrinks beyond their rounding"
SAFETY_FACTOR = 1.25  # Roache's, for three grids or more
MOST_CORRECTIONS = 5
SIGNIFICANT = 3  # a move that many times its noise is not noise
MOVE_FACTOR = 2
TRACE = 0.01  # a leading term this small beside its corrections leads nothing
# And one this small is what the fit's rounding leaves of a term that is 0:
# a richer fit led by it has the law of its next power (measured: 1e-16 to
# 1e-7 where clean rows' richer fits take x^(p-1) or x^(p-2) so; taken up
# to 1e-3, clean laws to round-off got p up to 48 uncertainties off).
ROUNDING_TRACE = 1e-6
OSCILLATION = 0.01  # changes this small beside the largest are the rows' scatter
# And so are changes that noise of the fit's scatter makes, but for this
# chance, anywhere in the rows: the difference of two rows' noise.
NOISE_CHANGES = 0.01
RANDOM_TURNS = (0.3, 0.9)  # the share of steps at which noise's changes turn back
# Residuals that change sign this many standard deviations less often than
# noise's do run smooth: they are the law's misfit, not noise. Only those
# beyond half their root mean square and their rounding count: a smooth
# rounding's sawtooth, or the precise finest rows of noise that grows with
# the change, turn seldom beside rows whose noise is larger.
SMOOTH_RUNS = 3.0
RUNS_FLOOR = 0.5
# Nor do those whose second difference, row to row, is at the median under
# this share of their size: noise's is twice its size at the median, and
# under half in fewer than one in a thousand of BENT_ROWS or more. A fit
# with many figures leaves a smooth misfit a few turns only, as many as a
# short run of noise has.
SMOOTH_BENDS = 0.5
BENT_ROWS = 12
# The orders searched: from slower than any method's to beyond any a
# double tells over two octaves.
ORDERS = np.geomspace(0.05, 16, 60)
HIGHEST = 2 * ORDERS[-1]  # where Gauss-Newton steps stop
CEILING = 0.99  # an order this close to the highest ran into it: no law's
DIPS = 2  # the grid's deepest dips refined
STEPS = 30  # Gauss-Newton steps at most: from a dip they settle in a few
STEP_FLOOR = 1e-11  # a step this small of p is its fit's rounding
# And one that lowers the sum of squares by this share of it, or raises it
# by as little: p is then within 1e-6 sqrt(rows) of its uncertainty of the
# least sum's.
SUM_FLOOR = 1e-12
GRID_ROWS = 256  # rows enough to settle each dip of the grid
ORDER_ROWS = 64  # and to tell where on the grid of orders the fit lies


@dataclass(frozen=True, repr=False)
class Extrapolation:
    """The fitted law y(h) = limit + constant * h^order * (1 + ...), each
    figure with its uncertainty, the model and the rows it came from. From
    three step sizes the figures are the grid convergence index's: the
    uncertainties are NaN, and the convention's band, `gci` about
    `finest_value`, stands in for them."""

    limit: float
    limit_uncertainty: float
    order: float
    order_uncertainty: float
    constant: float
    constant_uncertainty: float
    rows: int  # how many rows were fitted
    corrections: int  # the powers h, h^2, ... fitted beside h^p
    smallest_h: float
    largest_h: float
    left_out: int = 0  # the finest rows left out: their round-off widens the fit
    coarse_left_out: int = 0  # the coarsest rows left out: not yet on the law
    gci: float = math.nan  # the grid convergence index's band, about finest_value
    finest_value: float = math.nan
    finest_change: float = math.nan  # |y2 - y1|, the change between the finest two
    # The row (from 1, among those given) off the law of all the others,
    # left out, and how far from the curve they follow its value stands; 0
    # where none.
    lone_row: int = 0
    lone_off: float = 0.0
    fine_why: str = ""  # why the finest rows were left out, where not for their scatter
    # The rows as given, (h, value, a mask of those fitted), for plot().
    given: tuple = field(default=(), compare=False)

    @property
    def measured(self):
        """Whether the uncertainties are measured from the rows (else the
        grid convergence index's band stands in for them)."""
        return math.isnan(self.gci)

    @property
    def order_told(self):
        """Whether the rows tell an order (values that do not change beyond
        their rounding tell their limit alone)."""
        return not math.isnan(self.order)

    def __str__(self):
        if not self.order_told:
            return f"limit {limit_text(self.limit, self.limit_uncertainty)}, order {UNTOLD}"
        if not self.measured:
            relative = self.relative_errors
            band = (f"relative errors: {relative[0][1]}; fine-grid GCI {relative[1][1]}: the "
                    "band" if relative else "GCI band")
            return (f"limit {richardson_text(self.limit, self.gci)} (Richardson's), "
                    f"order {self.order:.3g} from 3 step sizes; {band} "
                    f"{limit_text(self.finest_value, self.gci)} about the finest value (safety "
                    f"factor {SAFETY_FACTOR}: the convention's band, not measured)")
        return (f"limit {limit_text(self.limit, self.limit_uncertainty)}, "
                f"order {rounded(self.order, self.order_uncertainty)}, "
                f"constant {rounded(self.constant, self.constant_uncertainty)}")

    @property
    def relative_errors(self):
        """The three grids' relative errors as the procedure's table lists
        them (Celik et al. 2008), (name, text) each: the approximate one of
        the finest two, the extrapolated one, and the fine-grid GCI, each
        in percent; none where the finest value or the limit is 0."""
        if self.measured or self.finest_value == 0 or self.limit == 0:
            return []
        finest, limit = self.finest_value, self.limit
        approximate = self.finest_change / abs(finest)
        return [("relative errors", f"approximate {100 * approximate:#.3g}%, extrapolated "
                                    f"{100 * abs((limit - finest) / limit):#.3g}%"),
                ("fine-grid GCI", f"{100 * self.gci / abs(finest):#.3g}%")]

    def __repr__(self):
        return fit_repr(self)

    def __eq__(self, other):
        return same_fit(self, other)

    def __hash__(self):
        return hash(fit_key(self))

    def _left_out_text(self, before):
        return left_out_text(self, self.fine_why or "their scatter widens the fit", before)

    @property
    def lone_text(self):
        """The row left out off the law of all the others, in words."""
        return (f"row {self.lone_row} (its value {self.lone_off:+.3g} off the curve all the "
                "others follow)")

    def shown(self):
        """(name, text) of each figure, the rows and the model, as the
        notebook's table and the fit command show them."""
        if not self.order_told:
            figures = [("limit", limit_text(self.limit, self.limit_uncertainty)),
                       ("order", UNTOLD)]
        elif self.measured:
            figures = [("limit", limit_text(self.limit, self.limit_uncertainty)),
                       ("order", rounded(self.order, self.order_uncertainty)),
                       ("constant", rounded(self.constant, self.constant_uncertainty))]
        else:
            figures = [("limit", f"{richardson_text(self.limit, self.gci)} "
                                 "(Richardson's)"),
                       ("order", f"{self.order:.3g} from 3 step sizes"),
                       *self.relative_errors,
                       ("GCI band", f"{limit_text(self.finest_value, self.gci)} about the "
                                    f"finest value (safety factor {SAFETY_FACTOR}: the "
                                    "convention's, not measured)")]
        terms = " + ".join(f"{name} h" + (f"^{power}" if power > 1 else "")
                           for power, name in enumerate("abcde"[:self.corrections], 1))
        return (figures + [("rows fitted", f"{self.rows}, "
                            f"{step_range(self.smallest_h, self.largest_h)}"),
                           ("model", "y0 + C h^p" + (f" (1 + {terms})" if terms else "")
                            if self.order_told else "y0 alone")]
                + ([("rows left out", self._left_out_text(""))]
                   if self.left_out or self.coarse_left_out or self.lone_row else []))

    def _repr_html_(self):
        """How Jupyter shows it: a small table."""
        return html_table([(name, plus_minus(text)) for name, text in self.shown()])

    def plot(self, axes=None):
        """Each value's distance from the fitted limit against h, those left
        out marked apart, and the fitted law |C| h^p, log-log, drawn into
        `axes` (matplotlib Axes) or a new pyplot figure's; the Axes."""
        return plotted(self, axes)


def alone(text):
    """A figure printed with its uncertainty, `text`, without it: 7.132
    of 7.132 +/- 0.007, and 7.132e-17 of (7.132 +/- 0.007)e-17."""
    if text.startswith("("):
        inner, exponent = text[1:].split(")e")
        return f"{inner.split(' +/- ')[0]}e{exponent}"
    return text.split(" +/- ")[0]


def richardson_text(limit, band):
    """Richardson's limit to the digits the band supports, and to 5
    significant digits at least, as the procedure's table gives it."""
    banded = alone(limit_text(limit, band))
    mantissa = banded.split("e")[0].lstrip("-").replace(".", "").lstrip("0")
    return banded if len(mantissa) >= RICHARDSON_DIGITS else f"{limit:#.{RICHARDSON_DIGITS}g}"


def limit_text(value, uncertainty):
    """A limit and its uncertainty: to every digit the uncertainty
    supports, down to the double's own last."""
    return rounded(value, uncertainty, relative_floor=2**-52)


def extrapolate(h, value, value_bound=0.0):
    """The limit, order and constant of y(h) = limit + constant * h^order
    * (1 + a h + ...) fitted to step sizes `h` (positive) and computed
    values `value` (finite), one per row, in any order, with as many
    corrections as the rows support; masked rows and missing values of a
    pandas column are left out. From 4 distinct step sizes over 2 octaves
    or more, each figure has its uncertainty measured from the rows; from
    3, or from 4 or 5 that allow no measured fit, the grid convergence
    index's figures of the finest three (Extrapolation says which). Where
    each value is known only to within `value_bound`, the most that can
    move the fit, and twice the most it can move the move to one
    correction more, are added. Raises ValueError, in one line, for
    rows that cannot be fitted: too few, values that oscillate or diverge
    as h shrinks."""
    h, value = paired(h, value, "value")
    (h, h_missing), (value, value_missing) = real_column(h, "h"), real_column(value, "value")
    if h.shape != value.shape:
        raise ValueError("h and value must be sequences of the same length")
    kept = np.flatnonzero(~(h_missing | value_missing))
    h, value = h[kept], value[kept]
    for name, values, positive in (("step size", h, True), ("value", value, False)):
        bad = np.flatnonzero(~(np.isfinite(values) & ((values > 0) | (not positive))))
        if bad.size:
            raise ValueError(f"every {name} must be {'positive and ' * positive}finite: row "
                             f"{kept[bad[0]] + 1} has {values[bad[0]]!r}")
    distinct = np.unique(h)
    if distinct.size < GCI_GRIDS:
        raise ValueError(f"{count_text(distinct.size, 'distinct step size')} too few to "
                         f"extrapolate: at least {GCI_GRIDS} are needed")
    rounding = LONE_ULPS * np.spacing(np.abs(value).max())
    spread = float(value.max() - value.min())
    if spread <= max(rounding, value_bound):
        return unchanging(h, value, value_bound)
    least = max(rounding, LONE_BOUNDS * value_bound)
    # A coarse transient's rows swing far off any curve, each its own way:
    # a lone row is told below it.
    below = np.flatnonzero(np.log(h) <= (law_rows.transient_end(h, value) or math.inf) + 1e-12)
    lone = law_rows.lone_row(np.log(h[below]), value[below], least, LONE_SPAN * math.log(2))
    if lone is not None:
        lone = replace(lone, place=int(below[lone.place]))
    if lone is None:
        return fitted_values(h, value, value_bound)
    others = np.delete(np.arange(h.size), lone.place)
    number = int(kept[lone.place]) + 1
    try:
        fit = fitted_values(h[others], value[others], value_bound)
    except ValueError as refused:
        raise ValueError(f"{refused} (row {number} left out: its value stands {lone.off:+.3g} "
                         "off the curve all the others follow)") from None
    keep = np.insert(fit.given[2], lone.place, False)
    return replace(fit, lone_row=number, lone_off=lone.off, given=(h, value, keep))


def unchanging(h, value, value_bound):
    """The limit of values that do not change beyond their rounding (or
    `value_bound`): the middle of their range, its band half the range and
    the doubles' spacing (or the bound) beyond it; no order."""
    lowest, highest = float(value.min()), float(value.max())
    middle = lowest + (highest - lowest) / 2
    band = (highest - lowest) / 2 + max(float(np.spacing(abs(middle))), value_bound)
    return Extrapolation(middle, band, math.nan, math.nan, 0.0, math.nan, int(h.size), 0,
                         float(h.min()), float(h.max()),
                         given=(h, value, np.ones(h.size, bool)))


def fitted_values(h, value, value_bound):
    """extrapolate's figures for checked rows."""
    distinct = np.unique(h)
    with np.errstate(all="ignore"):
        if distinct.size < MEASURED_GRIDS or octaves(h) < 2 - 1e-9:
            fit = grid_convergence_index(h, value)
        else:
            try:
                fit = fitted(h, value, value_bound)
            except ValueError:
                if distinct.size >= FEWEST_ROWS:
                    raise
                # Too few grids for a window: the coarsest not yet on the
                # law leave the finest three to the convention.
                fit = grid_convergence_index(h, value)
    return replace(fit, given=(h, value, (h >= fit.smallest_h) & (h <= fit.largest_h)))


def grid_convergence_index(h, value):
    """Roache's three-grid figures (Celik et al. 2008, the procedure's
    steps 3 to 5) from the three finest step sizes' mean values."""
    steps, means = law_rows.step_means(h, value)
    (h1, h2, h3), (y1, y2, y3) = steps[:3], means[:3]
    r21, r32 = h2 / h1, h3 / h2
    e21, e32 = y2 - y1, y3 - y2
    if e21 == 0 or e32 == 0:
        raise ValueError("the values of two step sizes are equal: no order can be told from "
                         "them")
    sign = math.copysign(1.0, e32 / e21)
    if sign < 0:
        raise ValueError(f"the values oscillate as h shrinks ({y3!r}, {y2!r}, {y1!r} from h = "
                         f"{h3:.3g} to {h1:.3g}): they do not converge monotonically, and no "
                         "order can be told from three")
    order = celik_order(r21, r32, e32 / e21)
    if order is None:
        if r21 == r32:
            raise ValueError(f"the values diverge as h shrinks: they change by {-e32:.3g}, then "
                             f"{-e21:.3g}, from h = {h3:.3g} to {h1:.3g}")
        raise ValueError(f"the values do not converge as h shrinks: they change by {-e32:.3g}, "
                         f"then {-e21:.3g}, from h = {h3:.3g} to {h1:.3g}, which no positive "
                         f"order fits for refinement ratios of {r32:.3g}, then {r21:.3g}")
    if order < ORDERS[0]:
        raise ValueError(f"the order of the three finest step sizes, {order:.3g}, cannot be told "
                         f"from 0 (below {ORDERS[0]:g}, slower than any method's): the values "
                         "settle to no limit that three grids can tell, as a quantity that "
                         "diverges like log h does")
    growth = r21**order
    limit = (growth * y1 - y2) / (growth - 1)
    constant = e21 / (h2**order - h1**order)
    return Extrapolation(limit, math.nan, order, math.nan, constant, math.nan,
                         int(np.count_nonzero(h <= h3)), 0, float(h1), float(h3),
                         gci=SAFETY_FACTOR * abs(e21) / (growth - 1), finest_value=float(y1),
                         finest_change=abs(float(e21)))


def celik_order(r21, r32, ratio):
    """The order p > 0 of three grids of refinement ratios `r21` (finest
    pair) and `r32`, whose changes e32 / e21 = `ratio` > 0: the root of
    Celik et al.'s p ln r21 = ln ratio + ln((r21^p - 1) / (r32^p - 1)),
    the first above 0, bracketed on a grid of p and bisected to the
    doubles' resolution; None where there is no positive root. (A
    fixed-point iteration of it, as the procedure gives it, runs away
    where r32 > r21.)"""
    log21, log32, log_ratio = math.log(r21), math.log(r32), math.log(ratio)
    if r21 == r32:
        order = log_ratio / log21
        return order if order > 0 else None

    def gap(p):  # below 0 under the root, above it beyond
        return p * log21 - log_ratio - (np.log(np.expm1(p * log21))
                                        - np.log(np.expm1(p * log32)))

    orders = np.geomspace(1e-9, CELIK_LARGEST, 512)
    above = np.flatnonzero(gap(orders) > 0)
    below = np.flatnonzero(gap(orders) <= 0)
    if not above.size or not below.size or below[0] > above[0]:
        # Above 0 from the start: no root, or one the grid cannot bracket
        # from below, of a law no finer than its coarsest step.
        return None
    first = above[above > below[0]][0]
    low, high = orders[first - 1], orders[first]
    while True:
        middle = 0.5 * (low + high)
        if middle in (low, high):
            return float(high)
        if gap(middle) > 0:
            high = middle
        else:
            low = middle


@dataclass(frozen=True)
class ValueFit:
    """One fit of the values with K corrections: the estimates of (limit,
    order, constant) in the values' units, their maps (linear in the
    values about the estimate, one row each), the residual's sum of
    squares, its degrees of freedom and the residuals, row by row."""

    corrections: int
    estimate: np.ndarray
    maps: np.ndarray
    residual: float
    freedom: int
    residuals: np.ndarray
    leading_share: float = 1.0  # |c_0| over the largest |c_j|, in units of the largest h
    finest_lead: float = math.inf  # |c_0| over the sum of |c_j| x^j at the finest row
    own_order: float = math.nan  # where the least sum lies, where it was held at another
    own_residual: float = math.nan  # and that sum


def fitted(h, value, value_bound=0.0):
    """The measured fit of at least FEWEST_ROWS distinct step sizes over 2
    octaves: of the rows that follow the law, found at both ends."""
    found = law_rows.value_window(h, value, lambda rows: chosen(h[rows], value[rows], value_bound),
                                  MEASURED_GRIDS)
    if found is None:
        raise ValueError(refusal(h, value))
    fit, uncertainty, keep = found.law, found.uncertainty, found.keep
    log_h, top, fine_why = np.log(h), found.top, found.fine_why
    limit, order, constant = fit.estimate
    # A law's corrections can turn its values back once in the rows kept,
    # and once more among the coarse rows left out, not more; changes within
    # the rows' scatter turn back as noise does.
    scatter = math.sqrt(fit.residual / fit.freedom) if fit.freedom > 0 else 0.0
    coarser = (h >= h[keep].min()) & (log_h <= top + 1e-12)
    swings = (oscillations(h[keep], value[keep], 2, scatter)
              or oscillations(h[coarser], value[coarser], 3, scatter))
    if swings:
        raise ValueError(swings)
    if fit.finest_lead < 1:
        # Its corrections outweigh its leading term at every row, the finest
        # too: it leads none of them. A fit of the same rows that leads the
        # finest is the law's, where there is one.
        leading = chosen(h[keep], value[keep], value_bound, led_at_finest=True)
        if leading is not None:
            fit, uncertainty = leading
        limit, order, constant = fit.estimate
    # An order at the foot of those searched is none: the values do not settle.
    if not (order > ORDERS[0] and all(map(math.isfinite, uncertainty))):
        raise ValueError(refusal(h, value, fit, uncertainty))
    # Nor is one that ran up to the highest the steps reach, where its
    # uncertainty leaves it steeper than any a double tells over two octaves.
    if order >= CEILING * HIGHEST and order - uncertainty[1] > ORDERS[-1]:
        raise ValueError("the rows follow no law y0 + C h^p that the fits can settle: the order "
                         f"fitted runs up to {HIGHEST:g}, the highest searched")
    rows = h[keep]
    if np.unique(rows).size < FEWEST_ROWS:
        # Too few grids for a richer fit to move the order: the finest
        # three's order, where they give one, is the move.
        try:
            three = grid_convergence_index(rows, value[keep])
        except ValueError:
            three = None
        if three is not None:
            uncertainty[1:] += MOVE_FACTOR * np.abs(np.array([three.order, three.constant])
                                                    - [order, constant])
    # No closer than the doubles next to the limit: the limit is one of them.
    uncertainty[0] = max(uncertainty[0], np.spacing(abs(limit)))
    return Extrapolation(float(limit), float(uncertainty[0]), float(order), float(uncertainty[1]),
                         float(constant), float(uncertainty[2]), int(rows.size), fit.corrections,
                         float(rows.min()), float(rows.max()),
                         left_out=int(np.count_nonzero(h < rows.min())),
                         coarse_left_out=int(np.count_nonzero(h > rows.max())), fine_why=fine_why)


def oscillations(h, value, most=2, scatter=0.0):
    """Why rows oscillate, where they do: their change from one step size
    to the next, of those larger than OSCILLATION of the largest and than
    any that noise of the rows' `scatter` makes among them but for a chance
    of NOISE_CHANGES, turns back `most` times or more; else ""."""
    steps, means = law_rows.step_means(h, value)
    changes = np.diff(means[::-1])  # coarse to fine
    noise = math.sqrt(2) * scatter * NormalDist().inv_cdf(
        1 - NOISE_CHANGES / 2 / max(changes.size, 1))
    large = changes[(np.abs(changes) > OSCILLATION * np.abs(changes).max())
                    & (np.abs(changes) > noise)]
    turns = np.count_nonzero(np.diff(np.sign(large)) != 0)
    if turns < most:
        return ""
    if RANDOM_TURNS[0] <= turns / (large.size - 1) < RANDOM_TURNS[1]:
        # Noise turns back at random, two times in three; an oscillation
        # at every step, or as seldom as its period is long.
        return (f"the values scatter as noise does from h = {steps[-1]:.3g} to {steps[0]:.3g}: "
                f"their change from one step size to the next, at most "
                f"{np.abs(large).max():.3g}, turns back {turns} times in {large.size - 1}, "
                "and no law y0 + C h^p stands out of it")
    return (f"the values oscillate as h shrinks: from h = {steps[-1]:.3g} to {steps[0]:.3g} "
            f"their change from one step size to the next turns back {turns} times")


def refusal(h, value, fit=None, uncertainty=None):
    """Why the rows give no law: they diverge, oscillate, or leave the
    order unsettled."""
    steps, means = law_rows.step_means(h, value)
    changes = np.diff(means[::-1])  # coarse to fine
    # Changes that turn back at every step oscillate, however large the
    # last of them.
    swings = oscillations(h, value)
    if swings:
        return swings
    if fit is not None and fit.estimate[1] <= 0 or abs(changes[-1]) >= abs(changes[0]):
        return ("the values diverge as h shrinks: they change by "
                f"{changes[0]:.3g} between the coarsest step sizes and by {changes[-1]:.3g} "
                "between the finest")
    if fit is not None:
        return (f"the values settle to no limit: the order fitted, "
                f"{rounded(fit.estimate[1], uncertainty[1])}, is that of a law that does not "
                "converge")
    return "the rows follow no law y0 + C h^p that the fits can settle"


def chosen(h, value, value_bound=0.0, led_at_finest=False):
    """The fit of rows (h, value) with the number of corrections whose
    uncertainty of the limit is least, and its uncertainty of (limit,
    order, constant); None where no fit has a richer one. Where
    `led_at_finest`, of the fits whose leading term outweighs their
    corrections at the finest row."""
    scale_h = h.max()
    x = h / scale_h
    reference = value[np.argmin(h)]
    spread = np.abs(value - reference).max()
    if spread == 0:
        return None
    z = (value - reference) / spread
    distinct = np.unique(h).size
    richest = min(MOST_CORRECTIONS, distinct - MEASURED_GRIDS)
    grid = grid_residuals(x, z, richest)
    fits = []
    for corrections in range(richest + 1):
        one = one_fit(x, z, corrections, grid[corrections], fits[-1].estimate[1] if fits else None)
        if one is not None:
            fits.append(one)
    if not fits:
        return None
    # In the values' units: the limit and C scale with the spread, C with
    # the unit of h too.
    raw, fits = fits, [in_units(fit, reference, spread, scale_h) for fit in fits]
    scatter = math.sqrt(fits[-1].residual / fits[-1].freedom)
    t = student_t(fits[-1].freedom)
    # Where the richest fit's residuals run smooth, no law of its kind
    # follows the rows (a transient's, or a correction series that the
    # coarse rows lie too far out for): each value may be off the law by its
    # residual, which moves a fit as a bound on the values does.
    bounds = value_bound + misfit(x, fits[-1].residuals,
                                  law_rows.VALUE_ULPS * np.spacing(np.abs(value).max()))
    if bounds.any():
        # And the residuals are misfit, not noise: no richer fit is held at
        # the fewer corrections' order for a sum that noise of their size
        # could lower as much. Each takes the order of its least sum.
        own = [fit_at(x, z, fit.corrections, fit.own_order) if fit.own_residual < fit.residual
               else None for fit in raw]
        fits = [fit if one is None else in_units(one, reference, spread, scale_h)
                for fit, one in zip(fits, own)]
    if len(fits) == 1:  # no richer fit to move to: the scatter alone
        return fits[0], (t * scatter * np.linalg.norm(fits[0].maps, axis=1)
                         + np.abs(fits[0].maps) @ bounds)
    # A fit whose leading term is within its noise of 0, or a trace beside
    # the corrections (below TRACE of the largest at the coarsest row), tells
    # no order: it is the law of a higher power, and round-off.
    led = [abs(fit.estimate[2]) > SIGNIFICANT * scatter * np.linalg.norm(fit.maps[2])
           for fit in fits]
    # Nor does a rounding's trace, where the fit leaves as many degrees of
    # freedom as it has figures: with fewer, its residual can follow the
    # rows' noise, and a small leading term is no sign of a 0.
    traced = [fit.leading_share < ROUNDING_TRACE and fit.freedom >= fit.corrections + 3
              for fit in fits]
    best = None
    for k, fit in enumerate(fits[:-1]):
        if not (led[k] and fit.leading_share >= TRACE and (fit.finest_lead >= 1
                                                           or not led_at_finest)):
            continue
        richer = fits[k + 1:]
        moves = np.array([np.abs(other.estimate - fit.estimate) for other in richer])
        noise = np.array([scatter * np.linalg.norm(other.maps - fit.maps, axis=1)
                          for other in richer])
        # A richer fit whose leading term is within its noise of 0, or a
        # rounding's trace, at an order a whole power away (to within a
        # quarter) that its rows settle, has the same law led by another
        # power: its order and constant are that power's, no move of these.
        shift = np.round(moves[:, 1])
        settled = np.array([t * scatter * np.linalg.norm(other.maps[1]) < 0.25
                            for other in richer])
        same = ((~np.array(led[k + 1:]) | np.array(traced[k + 1:])) & settled & (shift >= 1)
                & (np.abs(moves[:, 1] - shift) < 0.25))
        moves[same, 1:] = 0.0
        noise[same, 1:] = 0.0
        counted = moves[0].copy()
        significant = moves > SIGNIFICANT * noise
        counted = np.maximum(counted, np.where(significant, moves, 0.0).max(axis=0))
        uncertainty = (t * scatter * np.linalg.norm(fit.maps, axis=1) + MOVE_FACTOR * counted
                       + t * noise[0])
        if bounds.any():  # what values off by up to their bounds move the fit, and its move
            uncertainty += (np.abs(fit.maps) + MOVE_FACTOR * np.abs(richer[0].maps - fit.maps)
                            ) @ bounds
        if best is None or uncertainty[0] < best[1][0]:
            best = (fit, uncertainty)
    return best  # (None where no fit with a richer one tells an order)


def misfit(x, rest, rounding):
    """The residuals `rest` of a fit at the rows `x`, each in size, where
    they run smooth: in the order of x, those beyond `rounding` and
    RUNS_FLOOR of their root mean square change sign SMOOTH_RUNS standard
    deviations less often than noise's would (a runs test), or bend from
    their neighbours by under SMOOTH_BENDS of their size at the median, of
    BENT_ROWS or more; else zeros."""
    ordered = rest[np.argsort(x, kind="stable")]
    beyond = ((np.abs(ordered) > rounding)
              & (np.abs(ordered) > RUNS_FLOOR * math.sqrt(np.mean(rest**2))))
    bends = np.abs(np.diff(ordered, 2))[beyond[1:-1]] / np.abs(ordered[1:-1][beyond[1:-1]])
    if bends.size >= BENT_ROWS and np.median(bends) < SMOOTH_BENDS:
        return np.abs(rest)
    large = ordered[beyond]
    if large.size < 3:
        return np.zeros(rest.size)
    turns = np.count_nonzero(np.sign(large[1:]) != np.sign(large[:-1]))
    expected, deviation = (large.size - 1) / 2, math.sqrt(large.size - 1) / 2
    return np.abs(rest) if turns < expected - SMOOTH_RUNS * deviation else np.zeros(rest.size)


def grid_residuals(x, z, richest):
    """The residual sums of squares of z against 1, x^p, ..., x^(p+K) for
    each p of ORDERS and each K to `richest`, [K, p]: from one stacked
    factorisation of [1, x^p, ..., x^(p+richest), z] per p, whose last
    column holds z along each column's new direction. Of at most
    ORDER_ROWS rows spread over h: the grid only tells where the fit lies."""
    few = spread_over(x, ORDER_ROWS)
    x, z = x[few], z[few]
    log_x = np.log(x)
    stacked = np.empty((ORDERS.size, x.size, richest + 3))
    stacked[..., 0] = 1.0
    stacked[..., 1:-1] = np.exp(log_x[:, np.newaxis]
                                * (ORDERS[:, np.newaxis, np.newaxis] + np.arange(richest + 1)))
    stacked[..., -1] = z
    along = np.linalg.qr(stacked, mode="r")[:, :-1, -1]  # [p, column]
    return (z @ z) - np.cumsum(along**2, axis=1)[:, 1:].T


def spread_over(x, most=GRID_ROWS):
    """The indices of at most `most` rows spread over x's rows, all of
    them where they are as few."""
    if x.size <= most:
        return np.arange(x.size)
    return np.argsort(x)[np.linspace(0, x.size - 1, most).round().astype(int)]


def one_fit(x, z, corrections, grid, nested=None):
    """The least-squares fit of z = b + sum c_j x^(p + j), j = 0 to
    `corrections`, in units of the largest h and the values' spread: from
    the deepest dips of its `grid` of residuals over ORDERS, by
    Gauss-Newton steps; None where it cannot be made. From `nested`, the
    order of the fit with one correction fewer, where the steps from it
    reach as low a sum of squares as the grid's, to within what noise can
    make of it: a richer fit reaches the same law by another order too
    (x^(p-1) with its coefficient 0), and such a fit is the same law, not
    a move. Held so, it keeps the least sum's order and that sum too
    (own_order, own_residual)."""
    log_x = np.log(x)
    few = spread_over(x)
    dips = np.flatnonzero((grid <= np.r_[np.inf, grid[:-1]]) & (grid <= np.r_[grid[1:], np.inf]))
    # Each dip refined on the grid's rows, the deepest then on every row.
    starts = [*ORDERS[dips[np.argsort(grid[dips])][:DIPS]], *([nested] if nested else [])]
    refined = [refine(log_x[few], z[few], corrections, start) for start in starts]
    refined = [one for one in refined if one is not None]
    if not refined:
        return None
    least, order = min(refined)
    if few.size < x.size:  # then on every row
        refined = refine(log_x, z, corrections, order)
        if refined is None:
            return None
        least, order = refined
    freedom = x.size - corrections - 3
    own = order
    if nested is not None:
        # The fewer corrections' order, where one more correction needs no
        # other; else where steps from it reach as low a sum.
        def as_low(start):
            return (sum_of_squares(log_x, z, corrections, start) - least
                    <= SIGNIFICANT**2 * least / freedom)

        if as_low(nested):
            order = nested
        else:
            stepped = refine(log_x, z, corrections, nested)
            if stepped is not None and as_low(stepped[1]):
                order = stepped[1]
    fit = fit_at(x, z, corrections, order)
    if fit is None or order == own:
        return fit
    return replace(fit, own_order=own, own_residual=float(least))


def fit_at(x, z, corrections, order):
    """The fit of one_fit's kind at `order`; None where it cannot be made."""
    log_x = np.log(x)
    freedom = x.size - corrections - 3
    design = design_of(log_x, order, corrections)
    q, r = np.linalg.qr(design)
    try:
        coefficients = np.linalg.solve(r, q.T @ z)
        rest = z - design @ coefficients
        slope = (design[:, 1:] @ coefficients[1:]) * log_x
        full = np.column_stack([design, slope])
        q, r = np.linalg.qr(full)
        maps = np.linalg.solve(r, q.T)  # (b, c_0..c_K, p) as maps of z
    except np.linalg.LinAlgError:
        return None
    if freedom < 1 or not np.all(np.isfinite(maps)):
        return None
    share = abs(coefficients[1]) / np.abs(coefficients[1:]).max()
    corrections_there = np.abs(coefficients[2:]) @ x.min() ** np.arange(1, corrections + 1)
    lead = abs(coefficients[1]) / corrections_there if corrections_there > 0 else math.inf
    return ValueFit(corrections, np.array([coefficients[0], order, coefficients[1]]),
                    np.stack([maps[0], maps[-1], maps[1]]), float(rest @ rest), freedom, rest,
                    float(share), float(lead))


def sum_of_squares(log_x, z, corrections, order):
    """The residual sum of squares of the fit at `order`."""
    q, _ = np.linalg.qr(design_of(log_x, order, corrections))
    rest = z - q @ (q.T @ z)
    return rest @ rest


def refine(log_x, z, corrections, order):
    """(the least sum of squares, the order) that Gauss-Newton steps in p
    reach from `order`, each halved where it would raise the sum or leave
    the orders searched, until the step, or what it lowers or raises the
    sum by, is the fit's rounding; None where the first fit cannot be
    made."""
    best, step = None, 0.0
    for _ in range(STEPS):
        design = design_of(log_x, order, corrections)
        q, r = np.linalg.qr(design)
        along = q.T @ z
        try:
            coefficients = np.linalg.solve(r, along)
        except np.linalg.LinAlgError:  # columns that a double cannot tell apart
            return best and (best[1], best[0])
        rest = z - q @ along
        sum_of_squares = rest @ rest
        rounding = sum_rounding(design, coefficients, sum_of_squares)
        if best is not None and sum_of_squares > best[1]:
            step /= 2
            order = best[0] + step
            if abs(step) < STEP_FLOOR * best[0] or sum_of_squares - best[1] <= rounding:
                break  # the sum's own rounding: no lower sum is to be had
            continue
        lowered = math.inf if best is None else best[1] - sum_of_squares
        best = (order, sum_of_squares)
        if lowered <= rounding:
            break  # a step that lowers the sum by its rounding alone: settled
        # The slope of the fit in p, less what the other columns follow.
        slope = (design[:, 1:] @ coefficients[1:]) * log_x
        projected = slope - q @ (q.T @ slope)
        norm = projected @ projected
        if not norm > 0:
            break
        step = (projected @ rest) / norm
        if abs(step) <= STEP_FLOOR * order:
            break
        while not 0 < order + step < HIGHEST:  # halved into the orders searched
            step /= 2
        order = order + step
    return best[1], best[0]


def sum_rounding(design, coefficients, sum_of_squares):
    """What rounding can make of a fit's sum of squares: each residual off
    by a few roundings of the largest terms summed into it; at least
    SUM_FLOOR of the sum."""
    terms = max(float((np.abs(design) @ np.abs(coefficients)).max()), 1.0)
    return max(4 * design.shape[1] * np.finfo(float).eps * terms
               * math.sqrt(design.shape[0] * sum_of_squares), SUM_FLOOR * sum_of_squares)


def design_of(log_x, order, corrections):
    """The columns 1, x^p, ..., x^(p+K)."""
    return np.column_stack([np.ones(log_x.size),
                            np.exp(log_x[:, np.newaxis] * (order + np.arange(corrections + 1)))])


def in_units(fit, reference, spread, scale_h):
    """A fit in the values' units: the limit reference + spread b, the order,
    the constant spread c_0 / scale_h^p; their maps of the values; the
    residuals spread times z's."""
    b, order, c0 = fit.estimate
    constant = spread * c0 / scale_h**order
    limit_map = fit.maps[0]  # d limit / d value = d b / d z
    order_map = fit.maps[1] / spread
    # dC = spread scale_h^-p dc0 - C ln(scale_h) dp, per value: dz = dvalue / spread.
    constant_map = fit.maps[2] / scale_h**order - constant * math.log(scale_h) * order_map
    return ValueFit(fit.corrections, np.array([reference + spread * b, order, constant]),
                    np.stack([limit_map, order_map, constant_map]), spread**2 * fit.residual,
                    fit.freedom, spread * fit.residuals, fit.leading_share, fit.finest_lead)
