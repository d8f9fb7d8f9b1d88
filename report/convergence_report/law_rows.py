"""Which rows follow the law: a window of the step sizes, from the coarsest
kept to the finest kept, chosen from the rows.

Rows at either end may not follow the law the others settle to: coarse
rows that have not reached it yet (a correction larger than any power of
h can follow), and fine rows whose errors a round-off floor holds up
(they level off, rise, or scatter about no smooth law). Either kind widens
the fitted law's uncertainty, so the window is the one whose fit is
tightest:

- the fit of every row first; then, from the finest end, the fits with
  the finest 0.5, 1, 1.5, 2, 3, ... octaves, or the rows from where the
  errors stop falling (the eighth of an octave whose errors are least, and
  the first from which they fall slower than h^0.25), left out, where
  those rows stand on a floor (below); then, from the coarse end of the
  best of those, the fits with the coarsest 0.5, 1, 1.5, 2, 3, 4 or 5 octaves
  left out, and with all but the finest 2 where those settle the order;
- a window replaces the best so far only where its uncertainty of p is
  below GAIN (0.9) of it, so that rows are never left out for a
  tightening that chance could give; coarse rows only where, besides,
  its p lies outside the best's uncertainty (or 0.5 from its p, where that
  uncertainty settles no order), and outside its own where no other law
  leads them (below): they pull that fit off the law the finer rows
  settle to, where rows that follow the law with its corrections only
  widen it; or where another law leads them: they stand TAKEN_OVER (2)
  times above the leading term of the law of the rows kept (the rest of
  their error outweighs it), and the fit without them is FAR_TIGHTER
  (10) times tighter (a superconvergence that ends, say); after such a
  cut, the next whose rows left out stand so needs only be tighter by
  GAIN. The coarse end's search stops at the first cut whose rows left
  out neither move a settled p nor stand so above the law;
- every window keeps at least 6 distinct step sizes over 2 octaves.

The finer rows left out are a floor where most of their finest quarter
octave stand FLOOR_FACTOR (1.5) times or more above the window's law,
beyond the error bound given and more than 10 times it, and their finest
half octave (or 4 step sizes) levels off, rises or scatters (its own line
in log-log falls slower than h^0.25, or it scatters by more than 0.25 in
log about its own parabola, which a smooth change of slope follows), and,
where the window's law settles an order above LEVEL_SLOPE (its
uncertainty UNSETTLED or less), their own line falls slower than that
order by STILL_FALLING of its standard errors. What the floor can add
to a row is then bounded by the line of its log errors (level, or along
its own slope where it rises as h shrinks: the slope of what it adds
beyond the law where it stands ALONE, 1.25, times above it, told only
beyond what the law's own uncertainty can make of it, or of the rows
finer than where the errors are least) raised by twice their scatter
about it: every row from the window's coarsest that stands one of
FLOOR_MARGINS times above that is kept, the margin that leaves the
smallest uncertainty of p, and what the line (or its negative) moves
the fit counts in it (its scatter about the line is the rows' own, which
the fit measures). Where no
window finds a law the errors fall by, yet the coarsest rows' errors
fall, the rows above where the errors stop falling are fitted so, where
the rows below have stopped falling: their mean log error lies below the
half octave's just coarser by no more than h^0.25 gives and
STILL_FALLING (3) standard errors. Where the window keeps the finest
rows and h spans 3 octaves or more, they are held against the law of the
coarser half of h too, unless the errors wobble with the grid: the
coarser half's rows scatter about their own parabola by more than 0.25
in log, and the finer rows by no more than WOBBLE (2) times as much (a
floor adds scatter only where it stands). The
floor's rows are said to rise as h shrinks where that slope is below
-0.5, to level off where their line lies within 0.5 of level by twice
its standard error, and else to stand on a floor.

A smooth change of slope is no floor: its rows follow a law, and whether
a window keeps them is the fit's to say.

The rows of computed values (value_window, for extrapolation.py) are
found by the same search: from the fit of every row, the fine end first,
then the coarse end with the same cuts, each window kept only where it is
tighter by GAIN, and at least 6 distinct step sizes over 2 octaves. What
differs, all of it:

- tighter: in the uncertainty of the limit, not of p;
- the floor: a value's is round-off about the limit, not about 0. Values
  that stop changing beyond VALUE_ULPS of their doubles' spacing
  (rounding_floor) are left out; the scatter of those that still change
  is scatter about the law, which the fit measures, not a floor that holds
  the errors up;
- the fine cuts: 1, 2 and 4 octaves and from where the values stop
  changing, taken where the limit stays within the wider fit's
  uncertainty (the cut from where they stop changing even where it is
  not tighter);
- the coarse cuts: taken where tighter alone, the limit told no closer
  than the doubles next to it (rows at round-off pin a limit closer than
  a double tells, and leaving out the coarse rows, where the law's
  signal lies, would pin it closer still), the search stopping after
  MISSES cuts in a row that are not (1/8 and 1/4 octave where the rows
  leave no room for a half);
- a transient (transient_end): changes from one step size to the next
  that turn back twice or more from the coarsest steps on, each of a
  turning pair larger than every change after it, as steps past a
  stability limit make; every window starts below it."""

import math
from dataclasses import dataclass, replace

import numpy as np

from .formatting import rounded

BOUND_MARGIN = 10
FLOOR_FACTOR = 1.5  # an error this many times the law's is the floor's
# Where errors stand this many times the law's, the floor adds a quarter of
# the law or more: enough to tell its own trend from the law's, the law's
# uncertainty counted (added_trend).
ALONE = 1.25
# The rows kept stand one of these times above what the floor adds: the one
# that leaves the smallest uncertainty of p.
FLOOR_MARGINS = (1e7, 1e6, 1e5, 1e4, 1e3, 100.0, 10.0, 3.0)
GAIN = 0.9
# Coarse rows standing this many times above the leading term of the finer
# rows' law follow a law of their own: the rest of their error outweighs
# that term, and a correction series in log h, log (1 + x), has stopped
# converging (measured: the corrections of the calibrations' laws, other
# shapes too, raise no row above 1.8 times it). A window this many times
# tighter without them is more than chance gives.
TAKEN_OVER = 2.0
FAR_TIGHTER = 10.0
UNSETTLED = 0.5  # an uncertainty of p above this settles no order
STILL_FALLING = 3.0  # standard errors by which a level floor's rows fall only by chance
LEVEL_SLOPE = 0.25  # errors falling slower than h^0.25 level off
SCATTER = 0.25  # log errors scattered by more than this about a parabola follow none
WOBBLE = 2.0  # finer rows scattered no more than this many times as much as coarser: no floor
SLOPE_CHANGE = 0.5  # slopes in log-log this far apart at the two ends follow no one power
FINE_CUTS = (0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0)  # octaves left out at the fine end
COARSE_CUTS = (0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0)  # and at the coarse end
NARROWEST = 2.0  # octaves: and all but the finest this many, the narrowest window a fit takes
# For values (value_window):
FEWEST_STEPS = 6  # distinct step sizes for a window that leaves rows out
VALUE_ULPS = 64  # values that change by no more than this many of their doubles' spacing do not
VALUE_FINE_CUTS = (1.0, 2.0, 4.0)  # octaves left out at the fine end
NARROW_CUTS = (0.125, 0.25)  # where the rows leave no room for the first coarse cut
MISSES = 2  # coarse cuts no tighter in a row: leaving out more will not be
ROUNDED = "their values stop changing beyond their rounding"


@dataclass(frozen=True)
class Window:
    """The rows a fit keeps, and its law."""

    keep: np.ndarray  # a mask over the rows
    law: object  # the fitted law of the rows kept (order.ObservedOrder)
    floor: "float | None" = None  # the floor the finer rows stand on, where they do
    floor_slope: float = 0.0  # its errors' slope in log-log: below -0.5 they rise
    floor_words: str = ""  # what they do, in words (floor_words)


def followed(h, error, error_bound, fit, feasible):
    """The window of the rows that follow the law, and its law: `fit`
    fits rows (h, error, bound), raising ValueError where it cannot,
    `feasible` says whether rows are enough for a fit. None where no
    window gives a law."""
    log_h = np.log(h)
    top, bottom = log_h.max(), log_h.min()

    fitted = {}  # by the rows kept and the bound: a window is fitted once

    def tried(coarse, fine, floor=None, keep=None):
        if keep is None:
            keep = cut_mask(log_h, top, bottom, coarse, fine)
        key = (keep.tobytes(), None if floor is None else floor.tobytes())
        if key not in fitted:
            fitted[key] = fit_window(keep, floor)
        return fitted[key]

    def fit_window(keep, floor):
        if not feasible(h[keep]):
            return None
        try:
            law = fit(h[keep], error[keep], part(error_bound, keep),
                      None if floor is None else floor[keep])
        except (ValueError, np.linalg.LinAlgError):
            return None
        figures = (law.order, law.uncertainty, law.constant, law.constant_uncertainty)
        if not all(map(math.isfinite, figures)) or law.constant <= 0:
            return None  # beyond what a double holds
        return Window(keep, law)

    def tighter(one, best):
        return one is not None and (best is None
                                    or one.law.uncertainty < GAIN * best.law.uncertainty)

    def coarse_end(best, fine):
        # Coarse rows are left out only where they pull the fit off the
        # law the finer rows settle to, or where another law leads there:
        # they stand TAKEN_OVER times above the law of the rows kept, and
        # without them the fit is FAR_TIGHTER times tighter, more than
        # chance gives; once it is, rows that stand so beyond the next cut
        # follow that other law too, and that cut needs only be tighter.
        led = False  # whether the last cut taken left out rows another law leads
        # The finest rows alone are a window too, where they settle the order.
        narrowest = (top - bottom) / math.log(2) - fine - NARROWEST
        for coarse in sorted({*COARSE_CUTS, narrowest} if narrowest > 0 else COARSE_CUTS):
            one = tried(coarse, fine)
            if (coarse == narrowest and coarse not in COARSE_CUTS and one is not None
                    and one.law.uncertainty > UNSETTLED):
                continue
            over = one is not None and taken_over(h, error, one)
            # Rows on the law of the rows kept pull it off only by a move
            # beyond the cut's own uncertainty too: within it, the finer rows
            # settle no law to be pulled off.
            moved = best is None or one is None or (
                abs(one.law.order - best.law.order) > min(best.law.uncertainty, UNSETTLED)
                and (over or abs(one.law.order - best.law.order) > one.law.uncertainty))
            if tighter(one, best) and (moved or over and (
                    led or one.law.uncertainty * FAR_TIGHTER < best.law.uncertainty)):
                best, led = one, over and not moved
            elif not (moved or over) and best.law.uncertainty <= UNSETTLED:
                break  # the coarse rows left out moved a settled order not: nor will more
        return best

    best = tried(0.0, 0.0)
    cut = 0.0
    anchors = stops_falling(log_h, np.log(error))
    seen = {}  # levels_off's answers, by the rows it judged
    for fine in sorted({*FINE_CUTS, *anchors} - {0.0}):
        if not levels_off(*finer_than(h, error, fine_cut=fine), seen):
            continue  # no floor among the rows it would leave out: no fit needed
        one = tried(0.0, fine)
        # Fine rows are left out only where they stand on a floor.
        if tighter(one, best) and floor_of(*finer_than(h, error, one),
                                           part(error_bound, finer_mask(h, one)), one.law,
                                           seen) is not None:
            best, cut = one, fine
    best = coarse_end(best, cut)
    if best is None:
        return None
    if (best.law.order - best.law.uncertainty <= 0 and falls(h, error)
            and len(anchors) > 1 and not still_falling(log_h, np.log(error), anchors[-1])):
        # No window found a law the errors fall by: where they fall at the
        # coarse end, they stand on a floor that holds up even the window.
        return above_floor(h, error, error_bound, tried)
    if cut == 0 and not np.any(h < h[best.keep].min()):
        # No finer rows left out: held against the law of the coarser half
        # of h, the finest may still stand on a floor that the window's own
        # fit follows.
        span = top - bottom
        if span >= (2 + 1) * math.log(2):
            half = tried(None, None, keep=log_h >= top - max(span / 2, 2 * math.log(2)))
            if half is not None and not wobbling(h, error, half):
                return on_floor(h, error, error_bound, best, tried, half)
    return on_floor(h, error, error_bound, best, tried)


def wobbling(h, error, half):
    """Whether the rows of `half` (a window of the coarser rows) scatter
    about a smooth law by more than SCATTER, and the finer rows no more
    than WOBBLE times as much: errors that wobble with the grid scatter so
    at every h, where a floor adds scatter only where it stands."""
    finer = finer_mask(h, half)
    if np.unique(h[finer]).size < 4:
        return False  # too few to scatter about a parabola
    coarse = parabola_scatter(np.log(h[half.keep]), np.log(error[half.keep]))
    return bool(coarse > SCATTER and parabola_scatter(np.log(h[finer]), np.log(error[finer]))
                <= WOBBLE * coarse)


def still_falling(log_h, log_error, cut):
    """Whether the rows finer than `cut` octaves above the finest h still
    fall: their mean log error lies below that of the half octave of rows
    just coarser by more than h^LEVEL_SLOPE gives, by STILL_FALLING
    standard errors, beyond what chance gives a level floor."""
    start = log_h.min() + cut * math.log(2) - 1e-12
    finer = log_h < start
    if np.count_nonzero(finer) < 2:
        return False
    coarser = (log_h >= start) & (log_h < start + math.log(2) / 2)
    if np.count_nonzero(coarser) < 2:
        return False
    drop = log_error[coarser].mean() - log_error[finer].mean()
    spread = math.sqrt(log_error[finer].var(ddof=1) / np.count_nonzero(finer)
                       + log_error[coarser].var(ddof=1) / np.count_nonzero(coarser))
    return bool(drop - LEVEL_SLOPE * (log_h[coarser].mean() - log_h[finer].mean())
                > STILL_FALLING * spread)


def taken_over(h, error, window):
    """Whether the rows coarser than `window`'s stand TAKEN_OVER times or
    more above the leading term of its law, C h^p, somewhere: a law that
    leads there, not a correction to this one."""
    coarser = h > h[window.keep].max()
    return bool(coarser.any() and np.max(
        error[coarser] / (window.law.constant * h[coarser]**window.law.order)) > TAKEN_OVER)


def cut_mask(log_h, top, bottom, coarse, fine):
    """The rows of a window: those at most `coarse` octaves below the log
    step size `top` and at least `fine` octaves above `bottom`."""
    return ((log_h <= top - coarse * math.log(2) + 1e-12)
            & (log_h >= bottom + fine * math.log(2) - 1e-12))


def falls(h, error):
    """Whether the errors of the coarsest 2 octaves fall as h shrinks, by
    more than h^LEVEL_SLOPE."""
    coarsest = h >= h.max() / 4
    return bool(np.unique(h[coarsest]).size > 1 and np.polyfit(
        np.log(h[coarsest]), np.log(error[coarsest]), 1)[0] > LEVEL_SLOPE)


def above_floor(h, error, error_bound, tried):
    """The law of the rows above where the errors stop falling that stand
    one of FLOOR_MARGINS times above the floor, the margin that leaves the
    smallest uncertainty of p, the floor as a bound; raises ValueError
    where those rows are too few or settle no order."""
    log_h = np.log(h)
    cut = stops_falling(log_h, np.log(error))[-1]
    start = h.min() * 2**cut
    finer = h < start
    if not np.any(finer):
        finer = h <= h.min()
    floor = float(error[finer].max())
    trend = floor_trend(log_h[finer], np.log(error[finer]))
    slope = floor_slope(*trend)
    carried = np.full(h.size, floor)
    best = None
    for margin in FLOOR_MARGINS:  # the margin that leaves the smallest uncertainty of p
        one = tried(None, None, carried, ~finer & (error >= margin * floor))
        if (one is not None and one.law.order - one.law.uncertainty > 0
                and (best is None or one.law.uncertainty < best.law.uncertainty)):
            best = one
    if best is None:
        margin = FLOOR_MARGINS[-1]
        keep = ~finer & (error >= margin * floor)
        raise ValueError(f"the errors {floor_words(slope, trend)} at about {floor:.3g} below h = "
                         f"{start:.3g}, and the rows {margin:g} times above that "
                         + too_few(h[keep], tried(None, None, carried, keep)))
    return replace(best, floor=floor, floor_slope=slope, floor_words=floor_words(slope, trend))


def too_few(kept, window):
    """Why the rows `kept` above a floor give no law, with `window`, their
    fit with the floor as a bound (None where none was made): they span
    under 2 octaves, or, with what the floor can add, settle no order."""
    span = octaves(kept) if kept.size else 0.0
    if span < 2 - 1e-9:
        return (f"span {math.floor(span * 100) / 100:.2f} octaves, under 2: too few rows follow "
                "the law")
    settled = "" if window is None else (
        f": order {rounded(window.law.order, window.law.uncertainty)}")
    return f"span {span:.2f} octaves, but settle no order with it as a bound{settled}"


def octaves(h):
    """log2 of the largest step size over the smallest."""
    return math.log2(h.max()) - math.log2(h.min())


def stops_falling(log_h, log_error):
    """Where the errors stop falling, in octaves above the finest h: the
    coarse edges of the eighth of an octave whose mean log error is least,
    where a floor that rises as h shrinks begins, and, where the finest
    eighths fall slower than h^LEVEL_SLOPE each to the next, of the
    coarsest of them, where a level floor does."""
    eighths = np.floor((log_h.max() - log_h) / math.log(2) * 8).astype(int)
    counts = np.bincount(eighths)
    filled = counts > 0
    mean_h = (np.bincount(eighths, weights=log_h)[filled] / counts[filled])
    mean_error = (np.bincount(eighths, weights=log_error)[filled] / counts[filled])
    edges = (np.flatnonzero(filled) + 1) / 8  # octaves below the coarsest h
    span = (log_h.max() - log_h.min()) / math.log(2)
    found = [span - edges[np.argmin(mean_error)]]
    # The finest eighths, each falling slower than h^LEVEL_SLOPE to the
    # next finer.
    falling = np.diff(mean_error) / np.diff(mean_h) >= LEVEL_SLOPE
    if falling.size and not falling[-1]:
        last_falling = np.flatnonzero(falling)
        found.append(span - edges[last_falling[-1] + 1 if last_falling.size else 0])
    return [max(cut, 0.0) for cut in found]


def finer_than(h, error, window=None, fine_cut=None):
    """The rows finer than those `window` keeps, or than h's finest
    `fine_cut` octaves above the finest."""
    finer = finer_mask(h, window, fine_cut)
    return h[finer], error[finer]


def finer_mask(h, window=None, fine_cut=None):
    """finer_than's rows, as a mask."""
    finest = h[window.keep].min() if window is not None else h.min() * 2**fine_cut * (1 - 1e-12)
    return h < finest


def part(error_bound, rows):
    """The bound of the rows `rows` (a mask or indices): one for all, or
    each row's own."""
    return error_bound[rows] if np.ndim(error_bound) else error_bound


def on_floor(h, error, error_bound, window, tried, reference=None):
    """`window`, or where the finer rows it leaves out stand on a floor,
    every row from the window's coarsest down that stands a margin above
    what the floor adds, fitted with that as a bound; raises ValueError
    where those span too little. Where `reference` (a window of coarser
    rows) is given, the floor is of the rows finer than it, against its
    law."""
    against = reference or window
    finer = finer_mask(h, against)
    finer_h, finer_error, finer_bound = h[finer], error[finer], part(error_bound, finer)
    found = floor_of(finer_h, finer_error, finer_bound, against.law)
    if found is None:
        return window
    floor, _ = found
    # What the floor can add at each row: the line of the finer rows' log
    # errors above the law (level, or falling with h where the floor rises
    # as h shrinks), raised by twice their scatter about it.
    expected = against.law.constant * finer_h**against.law.order
    above = finer_error - finer_bound > FLOOR_FACTOR * expected
    # Its trend: of what it adds, less the law's part, where it stands alone.
    trend = added_trend(finer_h, finer_error, against.law, h[against.keep].min())
    rise = min(rising(h, error), floor_slope(*trend), 0.0)
    log_h = np.log(finer_h[above])
    log_floor = np.log(finer_error[above] - expected[above])
    level = log_floor - rise * log_h
    carried = np.exp(level.mean() + 2 * level.std() + rise * np.log(h))
    rows = h <= h[window.keep].max()
    best = None
    for margin in FLOOR_MARGINS:
        one = tried(None, None, carried, rows & (error >= margin * carried))
        if one is not None and (best is None or one.law.uncertainty < best.law.uncertainty):
            best = one
    if best is None:
        margin = FLOOR_MARGINS[-1]
        keep = rows & (error >= margin * carried)
        words = floor_words(rise, trend)
        # Where its rows tell no slope, the bound is level at its highest:
        # say so, as it may stand above what a rising floor adds.
        held = " (held level: its rows tell no slope)" if not rise and words != "level off" else ""
        raise ValueError(f"the errors {words} at about {floor:.3g} below h = "
                         f"{h[keep].min() if keep.any() else h[window.keep].min():.3g}, and the "
                         f"rows {margin:g} times above what it can add{held} "
                         + too_few(h[keep], tried(None, None, carried, keep)))
    return replace(best, floor=floor, floor_slope=rise, floor_words=floor_words(rise, trend))


def added_trend(h, error, law, start):
    """The trend (floor_trend's) of what the rows `h`, `error`, finer than
    `law`'s window, add beyond it where they stand alone. The law below its
    window is known only to within its order's uncertainty, pivoting about
    `start`, the window's finest h: the trend's standard error grows by
    half the most that moves its slope, so that no slope is told that the
    law's own uncertainty could make."""
    expected = law.constant * h**law.order
    alone = standing_alone(h, error, expected)
    log_h = np.log(h[alone])
    slope, spread = floor_trend(log_h, np.log(error[alone] - expected[alone]))
    if not math.isfinite(spread):
        return slope, spread
    moved = 0.0
    for order in (law.order - law.uncertainty, law.order + law.uncertainty):
        added = error[alone] - law.constant * start**law.order * (h[alone] / start)**order
        told = added > 0
        other, other_spread = floor_trend(log_h[told], np.log(added[told]))
        if not math.isfinite(other_spread):
            return slope, math.inf  # that law leaves the floor too few rows to tell
        moved = max(moved, abs(other - slope))
    return slope, spread + moved / 2


def standing_alone(h, error, expected):
    """The rows where a floor stands alone: those above the law
    `expected` in the eighths of an octave of h whose median error is
    ALONE times the law's or more. (Rows chosen by how high they stand
    would be only the highest where the floor is low, and make a floor
    that rises look level.)"""
    eighths = np.floor(np.log2(h.max() / h) * 8).astype(int)
    ratio = error / expected
    order = np.lexsort((ratio, eighths))
    starts = np.flatnonzero(np.r_[True, np.diff(eighths[order]) != 0])
    counts = np.diff(np.r_[starts, h.size])
    medians = ratio[order][starts + counts // 2]
    high = np.zeros(eighths.max() + 1, bool)
    high[eighths[order][starts]] = medians >= ALONE
    return high[eighths] & (ratio > 1)


def rising(h, error):
    """The slope in log-log of the errors finer than the eighth of an
    octave whose errors are least, where a floor that rises as h shrinks
    stands alone (floor_slope's), rows chosen by h, not by how high they
    stand: 0 where they are too few."""
    finest = h < h.min() * 2**stops_falling(np.log(h), np.log(error))[0] * (1 - 1e-12)
    return floor_slope(*floor_trend(np.log(h[finest]), np.log(error[finest])))


def floor_words(rise, trend):
    """What a floor's errors do, in words: they rise as h shrinks where
    `rise` (their slope in log-log, as the bound takes it) is below -0.5;
    they level off where their line's slope and twice its standard error
    (`trend`) lie within 0.5 of level; else, the one sure of them, they
    stand on a floor."""
    slope, spread = trend
    if rise < -0.5:
        return "rise as h shrinks"
    return "level off" if abs(slope) + 2 * spread <= 0.5 else "stand on a floor"


def floor_trend(log_h, log_error):
    """The slope in log-log of a floor's errors and its standard error:
    of their line, where they span half an octave or more and hold 4 step
    sizes; else (0, inf)."""
    if np.unique(log_h).size < 4 or log_h.max() - log_h.min() < math.log(2) / 2:
        return 0.0, math.inf
    return line_slope(log_h, log_error)


def line_slope(log_h, log_error):
    """The slope of the least-squares line of log errors in log h, and its
    standard error."""
    centre = log_h - log_h.mean()
    slope = (centre @ log_error) / (centre @ centre)
    residual = log_error - log_error.mean() - slope * centre
    return float(slope), math.sqrt((residual @ residual) / (log_h.size - 2) / (centre @ centre))


def slope_change(h, error):
    """The slopes in log-log of the errors of the coarsest 2 octaves and of
    the finest half octave, where each holds 4 step sizes or more and they
    differ by more than SLOPE_CHANGE and by 3 of their standard errors:
    no one power of h follows the rows. Else None."""
    log_h, log_error = np.log(h), np.log(error)
    ends = (log_h >= log_h.max() - 2 * math.log(2) - 1e-12,
            log_h <= log_h.min() + math.log(2) / 2 + 1e-12)
    if any(np.unique(log_h[end]).size < 4 for end in ends):
        return None
    (coarse, coarse_error), (fine, fine_error) = (line_slope(log_h[end], log_error[end])
                                                  for end in ends)
    apart = abs(coarse - fine)
    if apart > SLOPE_CHANGE and apart > 3 * math.hypot(coarse_error, fine_error):
        return coarse, fine
    return None


def floor_slope(slope, spread):
    """The slope a floor's bound takes from its trend: the line's, where
    it is twice its standard error away from level; else 0."""
    return slope if abs(slope) > 2 * spread else 0.0


def floor_of(h, error, error_bound, law, seen=None):
    """The floor that the rows `h`, `error` (finer than the law's) stand
    on, where they do: most of the finest quarter octave stand
    FLOOR_FACTOR times above the law, beyond what the bound can add, and
    they level off, rise or scatter about no
    smooth law themselves (their own line's slope in log-log below
    LEVEL_SLOPE, or their root mean square about their own parabola in
    log-log over SCATTER), their line falling slower than a settled law by
    STILL_FALLING standard errors. The largest error of those above the
    law, and that slope; else None."""
    if not levels_off(h, error, seen):
        return None
    expected = law.constant * h**law.order
    above = (error - error_bound > FLOOR_FACTOR * expected) & (error > BOUND_MARGIN * error_bound)
    finest = np.log(h) <= np.log(h.min()) + math.log(2) / 4
    if np.mean(above[finest]) <= 0.5:  # the finest quarter octave follows the law
        return None
    log_h, log_error = np.log(h), np.log(error)
    if np.unique(h).size > 2:
        slope, spread = line_slope(log_h, log_error)
    else:
        slope, spread = float(np.polyfit(log_h, log_error, 1)[0]), math.inf
    if (law.uncertainty <= UNSETTLED and law.order > LEVEL_SLOPE
            and not law.order - slope > STILL_FALLING * spread):
        return None  # too few, or too close, to tell their trend from the law's fall
    return float(error[above].max()), slope


def levels_off(h, error, seen=None):
    """Whether the finest errors level off, rise or scatter about no smooth
    law: their line's slope in log-log is below LEVEL_SLOPE, or their root
    mean square about their own parabola over SCATTER. Errors still falling
    along a smooth law are a change of slope, not a floor. `seen`, a dict,
    keeps the answers for rows already judged: the finest rows that every
    cut leaves out are mostly the same."""
    # The finest of them, where a floor stands highest: half an octave, or
    # the finest 4 step sizes where that holds fewer.
    distinct = np.unique(h)
    if distinct.size < 2:
        return False  # one step size tells no trend
    finest = h <= max(distinct[0] * math.sqrt(2), distinct[min(3, distinct.size - 1)])
    h, error = h[finest], error[finest]
    if seen is None:
        return finest_level_off(h, error)
    key = (h.tobytes(), error.tobytes())
    if key not in seen:
        seen[key] = finest_level_off(h, error)
    return seen[key]


def finest_level_off(h, error):
    """levels_off's judgement of the finest rows alone."""
    if np.unique(h).size < 2:
        return False  # one step size tells no trend
    log_h, log_error = np.log(h), np.log(error)
    if np.polyfit(log_h, log_error, 1)[0] < LEVEL_SLOPE:
        return True
    if np.unique(h).size <= 3:
        return False
    return parabola_scatter(log_h, log_error) > SCATTER


def parabola_scatter(log_h, log_error):
    """The root mean square of log errors about their own parabola in
    log h."""
    parabola = np.polyval(np.polyfit(log_h, log_error, 2), log_h)
    return float(np.sqrt(np.mean((log_error - parabola)**2)))


# One row off the law of all the others (a cell cut short by a killed run,
# a digit lost): it stands LONE times farther from the parabola through its
# nearest rows than any row near it stands from its own, by more than the
# rows' rounding or bound could move it.
LONE = 30
LONE_ROWS = 8  # distinct step sizes needed to tell a lone row from a trend
NEIGHBOURS = 4
CANDIDATES = 3  # the rows that stand farthest off that are tried
AROUND = 6  # rows on each side whose median tells how far off rows stand there


@dataclass(frozen=True)
class LoneRow:
    """The place of the row that stands alone off the others' law, and how
    far off: in log (errors) or in the values' units."""

    place: int
    off: float


def lone_row(x, y, least, widest=math.inf):
    """The row of `x` (log h, distinct) and `y` (log error, or value) that
    stands off the curve all the other rows follow, by more than `least`
    and LONE times farther than any other stands from its own neighbours;
    None where no row does, or rows are too few to tell. Where the nearest
    rows span more than `widest` in x, the parabola through them tells
    nothing of the row (values, which a steep law takes far from any
    parabola between halvings)."""
    if x.size < LONE_ROWS:
        return None
    order = np.argsort(x)
    xs, ys = x[order], y[order]
    if np.any(xs[1:] == xs[:-1]):
        return None
    off = np.abs(ys - own_neighbours_curve(xs, ys))
    # A lone row stands `least` off the curve of the rows about it (of which
    # it pulls those it is among by half that at most): most series have
    # none that stands so far.
    if not np.any(off > least / 2):
        return None
    # The rows that stand farthest off beside the rows about them, the row
    # among them: their median, which a lone row and the four next to it,
    # that it pulls, do not set.
    count = xs.size
    span = min(count, 2 * AROUND + 1)
    start = np.clip(np.arange(count) - AROUND, 0, count - span)
    around = np.lib.stride_tricks.sliding_window_view(off, span)[start]
    middle = span // 2
    with np.errstate(divide="ignore", invalid="ignore"):
        standing = np.nan_to_num(off / np.partition(around, middle, axis=1)[:, middle], nan=0.0)
    # A lone row stands LONE times off the rows about it, which it pulls
    # less than half that: rows that stand less far need no closer look.
    tried = min(CANDIDATES, count)
    candidates = np.argpartition(-standing, tried - 1)[:tried]
    for candidate in candidates[np.argsort(-standing[candidates])]:
        if standing[candidate] <= LONE / 2:
            break
        if off[candidate] <= least / 2:
            continue
        start = min(max(int(candidate) - NEIGHBOURS // 2, 0), count - NEIGHBOURS - 1)
        if xs[start + NEIGHBOURS] - xs[start] > widest:
            continue
        alone = alone_off(xs, ys, int(candidate))
        if alone is not None and abs(alone) > least:
            return LoneRow(int(order[candidate]), alone)
    return None


def alone_off(xs, ys, candidate):
    """How far row `candidate` of sorted (xs, ys) stands off the curve of
    its nearest other rows, where that is LONE times farther than any row
    about it stands from its own; else None. Only the rows about it are
    weighed: their curves are the ones it pulled."""
    low = max(candidate - 2 * NEIGHBOURS, 0)
    high = min(candidate + 2 * NEIGHBOURS + 1, xs.size)
    rest = np.delete(np.arange(low, high), candidate - low)
    if rest.size < NEIGHBOURS + 1:
        return None
    rest_off = ys[rest] - neighbours_curve(xs[rest], ys[rest], xs[rest], np.arange(rest.size))
    # The candidate against its nearest rows among the rest, where it no
    # longer pulls their curve.
    place = np.searchsorted(xs[rest], xs[candidate:candidate + 1])
    alone = ys[candidate] - neighbours_curve(xs[rest], ys[rest], xs[candidate:candidate + 1],
                                             place, inserted=True)[0]
    # Against the rows about it: a trend's curvature, a floor's scatter or
    # noise stands about them as about it.
    near = np.abs(rest_off[max(0, place[0] - NEIGHBOURS):place[0] + NEIGHBOURS]).max()
    return float(alone) if abs(alone) > LONE * near else None


def own_neighbours_curve(xs, ys):
    """neighbours_curve at every row of sorted (xs, ys), each from its own
    nearest rows: the rows two from either end from the two on each side,
    taken as slices, the rest as neighbours_curve takes them."""
    count, half = xs.size, NEIGHBOURS // 2
    curve = np.empty(count)
    ends = np.r_[np.arange(half), np.arange(count - half, count)]
    curve[ends] = neighbours_curve(xs, ys, xs[ends], ends)
    middle = slice(half, count - half)
    offsets = [offset for offset in range(-half, half + 1) if offset]
    dx = np.stack([xs[half + offset:count - half + offset] for offset in offsets])
    dx -= xs[middle]
    y = np.stack([ys[half + offset:count - half + offset] for offset in offsets])
    dx /= np.abs(dx).max(axis=0)
    curve[middle] = parabola_at_zero(dx, y, axis=0)
    return curve


def parabola_at_zero(dx, y, axis, points=None):
    """The least-squares parabola through the points (dx, y) along `axis`,
    at dx = 0, of `points` points (all along the axis, where None; fewer
    where the others are at dx = 0 with y = 0, which add nothing else to
    the sums): its normal equations solved by Cramer's rule."""
    squared = dx * dx
    s0 = dx.shape[axis] if points is None else points
    s1, s2 = dx.sum(axis=axis), squared.sum(axis=axis)
    s3, s4 = (squared * dx).sum(axis=axis), (squared * squared).sum(axis=axis)
    t0, t1, t2 = y.sum(axis=axis), (dx * y).sum(axis=axis), (squared * y).sum(axis=axis)
    minor = s2 * s4 - s3 * s3
    determinant = s0 * minor - s1 * (s1 * s4 - s2 * s3) + s2 * (s1 * s3 - s2 * s2)
    return (t0 * minor - s1 * (t1 * s4 - s3 * t2) + s2 * (t1 * s3 - s2 * t2)) / determinant


def neighbours_curve(xs, ys, at, places, inserted=False):
    """At each of `at`, the least-squares parabola through the NEIGHBOURS
    rows of sorted (xs, ys) nearest to place `places`, that row itself left
    out (or, `inserted`, a new row that would stand there): its normal
    equations solved, all rows at once."""
    count = xs.size
    span = NEIGHBOURS if inserted else NEIGHBOURS + 1
    start = np.clip(places - NEIGHBOURS // 2, 0, count - span)
    window = start[:, None] + np.arange(span)
    dx = xs[window] - at[:, None]
    dx = dx / np.abs(dx).max(axis=1, keepdims=True)
    y = ys[window]
    if inserted:
        return parabola_at_zero(dx, y, axis=1)
    # The row itself stands in its window at dx = 0: as a point of weight 0
    # it adds nothing to the sums.
    itself = window == places[:, None]
    return parabola_at_zero(dx, np.where(itself, 0.0, y), axis=1, points=NEIGHBOURS)


# Rows of values ---------------------------------------------------------------


@dataclass(frozen=True)
class ValueWindow:
    """The rows a fit of values keeps, its law and uncertainty (as the fit
    gave them), the log of the coarsest step size its search started
    from, and why the finer rows were left out, where not for their
    scatter."""

    keep: np.ndarray
    law: object
    uncertainty: np.ndarray
    top: float
    fine_why: str = ""


def value_window(h, value, fit, fewest_first):
    """The window of the rows of values that follow the law (the module's
    notes say how it differs from that of errors): `fit` fits the rows of
    a mask, giving (law, uncertainty), the limit first in law.estimate and
    in uncertainty, or None; `fewest_first`, the distinct step sizes enough
    for the fit of every row. None where no window gives a law."""
    log_h = np.log(h)
    bottom = log_h.min()
    # Coarse rows that swing back and forth, each swing larger than every
    # change after it, are a transient (steps past a stability limit), not
    # the law: every window starts below them, where that leaves a window.
    top = transient_end(h, value)
    if top is None or not (np.unique(h[log_h <= top + 1e-12]).size >= FEWEST_STEPS
                           and top - bottom >= 2 * math.log(2) - 1e-9):
        top = log_h.max()
    found = {}

    def window(coarse, fine, fewest=FEWEST_STEPS):
        keep = cut_mask(log_h, top, bottom, coarse, fine)
        key = keep.tobytes()
        if key not in found:
            enough = (np.unique(h[keep]).size >= fewest and octaves(h[keep]) >= 2 - 1e-9)
            one = fit(keep) if enough else None
            found[key] = None if one is None else (*one, keep)
        return found[key]

    def tighter(one, best, told=lambda one: one[1][0]):
        return one is not None and told(one) < GAIN * told(best)

    def as_told(one):
        # A limit is told no closer than the doubles next to it.
        return max(one[1][0], np.spacing(abs(one[0].estimate[0])))

    def inside(one, best):
        return abs(one[0].estimate[0] - best[0].estimate[0]) <= best[1][0]

    best = window(0.0, 0.0, fewest_first)
    # The finest rows that stop changing beyond their rounding hold no law:
    # from there on, the cut is tried too.
    settled = rounding_floor(h, value)
    cuts = sorted({*VALUE_FINE_CUTS, *([settled] if settled else [])})
    if best is None:
        # Where every row together gives no law, the first window without
        # the finest gives the start.
        best = next((one for one in (window(0.0, fine) for fine in cuts) if one is not None),
                    None)
        if best is None:
            return None
    cut = 0.0
    for fine in cuts:
        one = window(0.0, fine)
        if one is None:
            break
        if (tighter(one, best) or fine == settled) and inside(one, best):
            best, cut = one, fine
    fine = math.log2(h[best[2]].min() / h.min())
    # Why the finer rows were left out: their values stopped changing, and
    # beyond those, their scatter widened the fit.
    fine_why = ("" if not settled or cut < settled else ROUNDED if cut == settled
                else f"{ROUNDED}, or their scatter widens the fit")
    missed = 0
    # Where the rows span too little to leave out half an octave, a few
    # coarsest rows (past a stability limit, say) may still be left out.
    narrow = window(COARSE_CUTS[0], fine) is None
    for coarse in (NARROW_CUTS if narrow else ()) + COARSE_CUTS:
        one = window(coarse, fine)
        if one is None or missed == MISSES:
            break
        if tighter(one, best, as_told):
            best, missed = one, 0
        else:
            missed += 1
    law, uncertainty, keep = best
    return ValueWindow(keep, law, uncertainty, top, fine_why)


def step_means(h, value):
    """Each distinct step size, from the finest, and the mean of its
    values."""
    steps, where = np.unique(h, return_inverse=True)
    return steps, np.bincount(where, weights=value) / np.bincount(where)


def transient_end(h, value):
    """The log of the coarsest step size below the rows' transient, where
    they have one: changes from one step size to the next that turn back
    twice or more from the coarsest steps on, each of a turning pair larger
    than every change after it (a law's corrections turn its values back
    once); else None."""
    steps, means = step_means(h, value)
    steps, changes = steps[::-1], np.diff(means[::-1])  # coarse to fine
    if changes.size < 3:
        return None
    after = np.r_[np.maximum.accumulate(np.abs(changes[::-1]))[::-1][2:], 0.0, 0.0]
    turning = ((np.sign(changes[:-1]) != np.sign(changes[1:]))
               & (np.minimum(np.abs(changes[:-1]), np.abs(changes[1:])) > after[:-1]))
    turns = np.flatnonzero(turning)
    # From the coarsest steps on: a swing further in is a lone row's, or
    # the law's.
    if turns.size < 2 or turns[0] > 1 or turns[-1] + 2 >= steps.size:
        return None
    return float(np.log(steps[turns[-1] + 2]))


def rounding_floor(h, value):
    """Where the finest values stop changing beyond their rounding (64 of
    their doubles' spacing): the octaves above the finest h of the
    coarsest step size finer than every value that differs from the
    finest's by more; 0 where none do."""
    steps, means = step_means(h, value)
    rounding = VALUE_ULPS * np.spacing(np.abs(means).max())
    moved = np.flatnonzero(np.abs(means - means[0]) > rounding)
    if not moved.size or moved[0] < 2:
        return 0.0
    return float(np.log2(steps[moved[0] - 1] / steps[0])) + 1e-9
