"""The observed order of convergence and the error constant of any series
of step sizes and errors, with their uncertainties measured from the data.

The error of a one-step method of order p is C h^p (1 + D h + E h^2 + ...):
its local order between h and h/2 is p + D h / (2 ln 2) + ..., a bias that
halves with each halving of h and never settles. So the law is fitted with
its corrections: least squares of log(error) against 1, log h and the
powers h, h^2, ..., whose coefficients are log C, p and the corrections.
How many corrections the rows support is chosen from the rows, and a
correction of another shape widens the uncertainty (model_choice.py); a
round-off floor at the finest rows and coarse rows not yet on the law are
left out (law_rows.py). Nothing here
knows a method's theoretical order.

Where each error is known only to within a bound, the fits are linear maps
of the log errors (fits.py), so the most the bound can move each is exact:
the chosen fit's move, and twice the most it can move a move counted, are
added.

Series whose step sizes span less than two octaves are refused: over so
short a span the columns are nearly dependent, and the order cannot be told
from its corrections. How often the uncertainty holds the truth, measured
on random laws of many kinds: docs/report.md, "How often it holds the
truth".
"""

import math
import numbers
import warnings
from dataclasses import dataclass, field, fields, replace

import numpy as np

from . import law_rows
from .columns import paired, real_column
from .formatting import html_table, plus_minus, rounded, step_range
from .model_choice import choose

# The model's two coefficients and two richer fits need at least one row
# more than the richest fits.
FEWEST_ROWS = 6
FEWEST_OCTAVES = 2  # log2 of the largest step size over the smallest
LONE_LEAST = math.log(2)  # a row's error off the others' law by less is no lone row
# Rows whose errors stand this many units of their last printed digit
# above 0 are fitted (below a few, the rounding is the error), the one that
# leaves the smallest uncertainty of p kept: the digit's half, as a bound,
# widens the fit of the rows it is large beside.
PRINTED_UNITS = (3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000)


class TooFewRows(ValueError):
    """Fewer rows than the fit needs."""


class NarrowSpan(ValueError):
    """Step sizes that span too little of h to tell the order from its
    corrections (all of them equal, among others)."""


@dataclass(frozen=True, repr=False)
class ObservedOrder:
    """The fitted law error = constant * h^order * (1 + ...), each figure
    with its uncertainty (the module's notes say what it adds up), and the
    model and rows it came from."""

    order: float
    uncertainty: float
    constant: float
    constant_uncertainty: float
    rows: int  # how many rows were fitted
    corrections: int  # the powers h, h^2, ... fitted beside the order
    smallest_h: float  # the fitted rows' step sizes span smallest_h to largest_h
    largest_h: float
    left_out: int = 0  # the finest rows left out
    coarse_left_out: int = 0  # the coarsest rows left out: not yet on the law
    floor: str = ""  # what the finest rows left out do, where they stand on a floor
    # The row (from 1, among those given) off the law of all the others,
    # left out, and how many times off it its error stands; 0 where none.
    lone_row: int = 0
    lone_factor: float = 0.0
    bound: str = ""  # the bound on each error the fit took, in words; "" for none
    # The rows as given, (h, error, a mask of those fitted), for plot().
    given: tuple = field(default=(), compare=False)

    @property
    def octaves(self):
        """log2 of the largest fitted step size over the smallest."""
        return math.log2(self.largest_h / self.smallest_h)

    def __str__(self):
        return (f"order {rounded(self.order, self.uncertainty)}, "
                f"constant {rounded(self.constant, self.constant_uncertainty)}")

    def __repr__(self):
        return fit_repr(self)

    def __eq__(self, other):
        return same_fit(self, other)

    def __hash__(self):
        return hash(fit_key(self))

    def _left_out_text(self, before):
        """The rows left out at each end, and why, in words."""
        return left_out_text(self, f"their errors {self.floor}" if self.floor
                             else "the fit is tighter without them", before)

    @property
    def lone_text(self):
        """The row left out off the law of all the others, in words."""
        return (f"row {self.lone_row} (its error {self.lone_factor:.3g} times what the law of "
                "all the others gives there)")

    def shown(self):
        """(name, text) of each figure, the rows and the model, as the
        notebook's table and the fit command show them."""
        return ([("order", rounded(self.order, self.uncertainty)),
                 ("constant", rounded(self.constant, self.constant_uncertainty)),
                 ("rows fitted", f"{self.rows}, {step_range(self.smallest_h, self.largest_h)}"),
                 ("model", law_text(self.corrections))]
                + ([("error bound", self.bound)] if self.bound else [])
                + ([("rows left out", self._left_out_text(""))]
                   if self.left_out or self.coarse_left_out or self.lone_row else []))

    def _repr_html_(self):
        """How Jupyter shows it: a small table."""
        return html_table([(name, plus_minus(text)) for name, text in self.shown()])

    def plot(self, axes=None):
        """The rows, those left out marked apart, and the fitted law C h^p,
        log-log, drawn into `axes` (matplotlib Axes) or a new pyplot
        figure's; the Axes."""
        return plotted(self, axes)


def fit_key(fit):
    """A fit's compared fields, NaN as None: so that a fit equals its
    copies (a pickled one holds other NaN objects, and NaN equals no NaN)."""
    return tuple(None if isinstance(value, float) and math.isnan(value) else value
                 for value in (getattr(fit, one.name) for one in fields(fit) if one.compare))


def same_fit(fit, other):
    """Whether `other` is a fit of the same kind and figures as `fit`."""
    if type(other) is not type(fit):
        return NotImplemented
    return fit_key(fit) == fit_key(other)


def fit_repr(fit):
    """A fit's repr, one line that reads well in a list: its figures, rows,
    model and the rows left out."""
    return (f"<{type(fit).__name__} {fit}: {fit.rows} rows, "
            f"{step_range(fit.smallest_h, fit.largest_h)}, "
            f"{correction_text(fit.corrections)}{fit._left_out_text(', ')}>")


def plotted(fit, axes):
    """fit_picture.draw, matplotlib loaded or a Refusal saying why not."""
    from . import libraries

    libraries.load(libraries.PACKAGES)
    from .fit_picture import draw

    return draw(fit, axes)


def left_out_text(fit, finer_why, before):
    """The rows `fit` (with coarse_left_out, left_out and largest_h) left
    out at each end, the finer ones for `finer_why`, in words after
    `before`; "" where none."""
    said = []
    if fit.lone_row:
        said.append(f"{fit.lone_text} left out")
    if fit.coarse_left_out:
        said.append(f"{rows_text(fit.coarse_left_out, 'coarser')} left out (not yet on "
                    f"the law: the rows kept start at h = {fit.largest_h:.3g})")
    if fit.left_out:
        said.append(f"{rows_text(fit.left_out, 'finer')} left out ({finer_why})")
    return before + ", ".join(said) if said else ""


def count_text(count, what):
    """`count` of `what`, and its verb: "1 row is", "5 rows are"."""
    return f"{count} {what} is" if count == 1 else f"{count} {what}s are"


def rows_text(count, which):
    """`count` rows, in words: "1 finer row", "3 coarser rows"."""
    return f"{count} {which} row{'s' if count > 1 else ''}"


def correction_text(corrections):
    """How many corrections the model has, in words: "2 corrections"."""
    return f"{corrections} correction{'' if corrections == 1 else 's'}"


def law_text(corrections):
    """The fitted law with its corrections: C h^p (1 + a h + b h^2)."""
    terms = [f"{name} h" + (f"^{power}" if power > 1 else "")
             for power, name in enumerate("abcdefgh"[:corrections], 1)]
    return "C h^p" + (f" (1 + {' + '.join(terms)})" if terms else "")


def checked(h, error, error_bound):
    """The series as arrays of doubles, each value checked, without the rows
    a masked array masks; raises ValueError (TooFewRows, NarrowSpan) where
    it cannot be fitted."""
    h, error = paired(h, error, "error")
    (h, h_missing), (error, error_missing) = real_column(h, "h"), real_column(error, "error")
    if h.shape != error.shape:
        raise ValueError("h and error must be sequences of the same length")
    kept = np.flatnonzero(~(h_missing | error_missing))
    h, error = h[kept], error[kept]
    if h.size < FEWEST_ROWS:
        raise TooFewRows(f"{count_text(h.size, 'row')} too few to measure an order: at least "
                         f"{FEWEST_ROWS} are needed")
    # An error of exactly 0 is round-off among the finest rows, left out
    # with their floor (measured() refuses it elsewhere).
    for name, values, zero in (("step size", h, False), ("error", error, True)):
        bad = np.flatnonzero(~(np.isfinite(values) & ((values > 0) | (zero & (values == 0)))))
        if bad.size:
            raise ValueError(f"every {name} must be positive and finite: row "
                             f"{kept[bad[0]] + 1} has {values[bad[0]]!r}")
    if error.min() == error.max():
        raise ValueError(f"every error is {float(error[0])!r}: the errors do not change as h "
                         "shrinks, and tell no order")
    if np.ndim(error_bound) or hasattr(error_bound, "isna"):
        return h, error, kept, rows_bound(error_bound, kept, h_missing.size)
    smallest = error[error > 0].min() if np.any(error > 0) else 0.0
    if isinstance(error_bound, bool) or not isinstance(error_bound, numbers.Real) \
            or not 0 <= error_bound < smallest:
        raise ValueError(f"error_bound must be a real number from 0 to below the smallest "
                         f"error ({smallest:.3g}), not {error_bound!r}")
    span = octaves(h)
    if span < FEWEST_OCTAVES - 1e-9:  # 4/17 over 4/68 is two octaves, less its rounding
        # Rounded down: a span just short of the limit never reads as it.
        raise NarrowSpan(f"the step sizes span {math.floor(span * 100) / 100:.2f} octaves (h "
                         f"from {h.min():.3g} to {h.max():.3g}); at least {FEWEST_OCTAVES} "
                         "are needed to tell the order from its corrections")
    distinct = np.unique(h).size
    if distinct < FEWEST_ROWS:  # rows at one step size tell its error, not the law's shape
        raise TooFewRows(f"{count_text(distinct, 'distinct step size')} too few to measure an "
                         f"order: at least {FEWEST_ROWS} are needed")
    return h, error, kept, float(error_bound)


def rows_bound(error_bound, kept, rows):
    """A bound for each row, `error_bound` one per row of the `rows` given,
    of the rows `kept`: a ValueError unless each is 0 or more and finite;
    0.0 where all are 0."""
    bound, _ = real_column(error_bound, "error_bound")
    if bound.size != rows:
        raise ValueError(f"error_bound must be one number, or one per row: {bound.size} for "
                         f"{rows} rows")
    bound = bound[kept]
    bad = np.flatnonzero(~(np.isfinite(bound) & (bound >= 0)))
    if bad.size:
        raise ValueError(f"every error_bound must be 0 or more and finite: row "
                         f"{kept[bad[0]] + 1} has {bound[bad[0]]!r}")
    return bound if np.any(bound) else 0.0


def observed_order(h, error, error_bound=0.0):
    """The order p and the constant C of error = C h^p (1 + D h + ...),
    fitted to the step sizes `h` and the errors `error` (sequences of
    positive real numbers, one per row, in any order, whose h span at least
    two octaves; an error may be 0 among the finest rows, where round-off
    is; masked rows of a masked array and missing values of a pandas
    column are left out) with as many
    corrections as the rows support, each with its uncertainty; where each
    error is known only to within `error_bound`, that too. The rows that
    follow the law are found at both ends (law_rows.py). Raises ValueError
    (TooFewRows, NarrowSpan) where they cannot be fitted."""
    h, error, kept, error_bound = checked(h, error, error_bound)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            law = without_lone_row(h, error, kept, error_bound)
        except np.linalg.LinAlgError as failure:
            raise ValueError(f"the series cannot be fitted: {failure}") from None
    if not 0 < law.constant < math.inf:
        raise ValueError("the series cannot be fitted: the constant is beyond what a double "
                         "holds")
    figures = (law.order, law.uncertainty, law.constant_uncertainty)
    if not all(map(math.isfinite, figures)):
        raise ValueError("the series cannot be fitted: the fits disagree beyond any figure "
                         "a double holds")
    return law


def without_lone_row(h, error, kept, error_bound):
    """measured(), the row off the law of all the others (law_rows.lone_row)
    left out and named, where one is, the refusal naming it too; `kept`
    holds each row's place among those given."""
    positive = np.flatnonzero(error > 0)
    lone = law_rows.lone_row(np.log(h[positive]), np.log(error[positive]), LONE_LEAST)
    if lone is None:
        return bounded_rows(h, error, error_bound, kept)
    place = positive[lone.place]
    others = np.delete(np.arange(h.size), place)
    number, factor = int(kept[place]) + 1, math.exp(lone.off)
    try:
        law = bounded_rows(h[others], error[others], law_rows.part(error_bound, others),
                           kept[others])
    except ValueError as refused:
        raise ValueError(f"{refused} (row {number} left out: its error is {factor:.3g} times "
                         "what the law of all the others gives there)") from None
    keep = np.insert(law.given[2], place, False)
    return replace(law, lone_row=number, lone_factor=factor,
                   given=(h, error, keep))


def bounded_rows(h, error, error_bound, places):
    """measured(); where each row has a bound of its own (half the last
    digit its error was printed to), the rows within a few of those units
    of 0 are a floor: those PRINTED_UNITS times above it are fitted with
    their bounds, the margin that leaves the smallest uncertainty of p."""
    if not np.ndim(error_bound):
        law = measured(h, error, error_bound, places)
        return replace(law, bound=f"{error_bound:.3g} on each error" if error_bound else "")
    unit = 2 * error_bound
    best, refusals = None, []
    for units in PRINTED_UNITS:
        keep = error >= units * unit
        try:
            law = measured(h[keep], error[keep], error_bound[keep], places[keep])
        except (ValueError, np.linalg.LinAlgError) as refused:
            refusals.append(refused)
            continue
        if best is None or law.uncertainty < best[2].uncertainty:
            best = (units, keep, law)
    if best is None:
        refused = refusals[0]
        raise ValueError(f"{refused} (the rows {PRINTED_UNITS[0]} units of their last printed "
                         "digit or more above 0, each fitted with half that unit as its "
                         "bound)") from None
    units, keep, law = best
    floor = law.floor or (f"lie below {units:g} units of their last printed digit "
                          f"({units * unit[keep].max():.3g}), where its rounding widens the fit")
    # The rows below the margin: finer ones, or any among those kept (not
    # coarser ones, not yet on the law, which stand highest).
    coarser = int(np.count_nonzero(~keep & (h > law.largest_h)))
    given = np.zeros(h.size, bool)
    given[np.flatnonzero(keep)[law.given[2]]] = True
    held = error_bound[keep][law.given[2]]
    return replace(law, left_out=law.left_out + int(np.count_nonzero(~keep)) - coarser,
                   coarse_left_out=law.coarse_left_out + coarser,
                   floor=floor, given=(h, error, given),
                   bound=f"half the last printed digit of each error, {held.min():.3g} to "
                         f"{held.max():.3g}" if held.min() != held.max() else
                   f"half the last printed digit of each error, {held.max():.3g}")


def measured(h, error, error_bound, places):
    """observed_order's figures for checked rows (at `places` among those
    given): of the rows that follow the law (law_rows.py)."""
    positive = error > 0
    bound = law_rows.part(error_bound, positive)
    window = law_rows.followed(h[positive], error[positive], bound, fitted, enough)
    if window is None:
        raise ValueError(no_law(h[positive], error[positive], bound))
    keep = np.zeros(h.size, bool)
    keep[np.flatnonzero(positive)[window.keep]] = True
    zero = np.flatnonzero(~positive & (h >= h[keep].min()))
    if zero.size:  # a zero among the rows kept, or coarser: no round-off
        raise ValueError(f"every error must be positive and finite: row {places[zero[0]] + 1} "
                         "has 0.0")
    law = window.law
    coarser = int(np.count_nonzero(h > law.largest_h))
    law = replace(law, coarse_left_out=coarser, left_out=h.size - law.rows - coarser,
                  floor=window.floor_words if window.floor else "", given=(h, error, keep))
    if law.order <= 0 < law.order + law.uncertainty:  # no growth told: no order either
        if window.floor:
            raise ValueError(f"the errors {window.floor_words} at about {window.floor:.3g} below "
                             f"h = {law.smallest_h:.3g}, and the rows kept above what it can add "
                             + law_rows.too_few(h[keep], window))
        raise ValueError(f"the rows leave the order unsettled: order "
                         f"{rounded(law.order, law.uncertainty)}"
                         f"{slopes_text(h[positive], error[positive])}")
    if law.order <= 0:
        if law_rows.falls(h[positive], error[positive]):
            raise ValueError("the errors fall at the coarsest rows, then stop: no rows that "
                             "follow a law span 2 octaves")
        raise ValueError(grows(h, law))
    return law


def enough(h):
    """Whether rows of step sizes `h` are enough for a fit: FEWEST_ROWS
    distinct step sizes over FEWEST_OCTAVES."""
    return (h.size >= FEWEST_ROWS and octaves(h) >= FEWEST_OCTAVES - 1e-9
            and np.unique(h).size >= FEWEST_ROWS)


def grows(h, law=None):
    """The refusal of rows whose errors grow as h shrinks, with the fit
    `law` that says so where there is one; where every h is a whole number
    of at least 1, it asks whether h is the number of steps."""
    fit = (f" (order {rounded(law.order, law.uncertainty)} over "
           f"{step_range(law.smallest_h, law.largest_h)})" if law is not None else "")
    text = f"the errors grow as h shrinks{fit}: they do not converge"
    if np.all((h >= 1) & (h == np.round(h))):
        text += "; every h is a whole number: is it the number of steps, not the step size?"
    return text


def no_law(h, error, error_bound):
    """Why no window of the rows gives a law."""
    if h.size > 1 and np.polyfit(np.log(h), np.log(error), 1)[0] <= 0:
        return grows(h)
    try:
        law = fitted(h, error, error_bound) if enough(h) else None
    except (ValueError, np.linalg.LinAlgError):
        law = None
    if law is not None and not 0 < law.constant < math.inf:
        return "the series cannot be fitted: the constant is beyond what a double holds"
    if law is not None and math.isfinite(law.uncertainty):
        return (f"the rows leave the order unsettled: order {rounded(law.order, law.uncertainty)}"
                ", and the constant's uncertainty beyond what a double holds"
                + slopes_text(h, error))
    return "the series cannot be fitted: the fits disagree beyond any figure a double holds"


def slopes_text(h, error):
    """Where the errors' slopes in log-log at the two ends differ
    (law_rows.slope_change), both, for an unsettled order's refusal; else
    ""."""
    change = law_rows.slope_change(h, error)
    if change is None:
        return ""
    return (f"; the errors' slope in log-log is {change[0]:.2f} over the coarsest 2 octaves "
            f"but {change[1]:.2f} over the finest half octave: no one power of h follows them")


def fitted(h, error, error_bound, floor=None):
    """The law of rows that follow it: the chosen fit, its uncertainty, and
    what a correction of another shape, the bound on the errors and a
    floor that may have added up to `floor` to each error add."""
    log_h, log_error = np.log(h), np.log(error)
    # Each log error may be off by up to -log(1 - bound / error).
    choice = choose(log_h, log_error,
                    -np.log1p(-error_bound / error) if np.any(error_bound) else None,
                    None if floor is None else -np.log1p(-floor / error))
    uncertainty = choice.uncertainty
    log_constant, order = choice.fit.estimate
    # Beyond a double these are infinite (numpy's errors are off here), and
    # observed_order refuses them.
    constant = float(np.exp(log_constant))
    return ObservedOrder(float(order), float(uncertainty[1]), constant,
                         float(constant * np.expm1(uncertainty[0])), int(h.size),
                         choice.fit.corrections, float(h.min()), float(h.max()))


def octaves(h):
    """log2 of the largest step size over the smallest."""
    return math.log2(h.max()) - math.log2(h.min())
