"""A fit of one's own rows drawn into matplotlib Axes, log-log against h:
the rows fitted, the rows left out marked apart, and the fitted law. For a
fit of values alone, the distance of each value from the fitted limit."""

import numpy as np
from matplotlib.axes import Axes

from .formatting import plus_minus


def draw(fit, axes=None):
    """`fit` (an ObservedOrder or an Extrapolation) drawn into `axes`, or
    into a new pyplot figure's where None, with its legend; the Axes."""
    if axes is None:
        import matplotlib.pyplot as pyplot

        axes = pyplot.subplots(layout="constrained")[1]
    if not isinstance(axes, Axes):
        raise TypeError(f"plot() draws into one matplotlib Axes, not {axes!r:.60}")
    h, values, kept = fit.given
    if np.isnan(fit.order):  # values that do not change: a limit and its band, no law
        limit = plus_minus(fit.shown()[0][1])
        axes.semilogx(h, values - fit.limit, linestyle="none", marker="o", markersize=4,
                      label="rows")
        axes.axhspan(-fit.limit_uncertainty, fit.limit_uncertainty, color="0.85",
                     label=f"limit {limit}\norder untold")
        axes.set_xlabel("step size h")
        axes.set_ylabel("value \u2212 limit")
        axes.legend(loc="best")
        return axes
    if hasattr(fit, "limit"):
        shown, label = np.abs(values - fit.limit), "|value \u2212 fitted limit|"
        law = abs(fit.constant)
    else:
        shown, label = values, "error"
        law = fit.constant
    drawable = shown > 0  # a log scale has no place for 0
    for rows, style, name in ((kept, {"marker": "o", "markersize": 4}, "rows fitted"),
                              (~kept, {"marker": "x", "markersize": 5}, "rows left out")):
        rows = rows & drawable
        if np.any(rows):
            axes.loglog(h[rows], shown[rows], linestyle="none", label=name, **style)
    line = np.geomspace(fit.smallest_h, fit.largest_h, 100)
    # Each figure on a line of its own, so that the legend stays narrow.
    figures = [plus_minus(text) for name, text in fit.shown()[:2]]
    axes.loglog(line, law * line**fit.order, color="black", linewidth=1.2,
                label="fitted C h^p\n" + "\n".join(
                    f"{name} {text}" for name, text in zip(("limit", "order")
                                                           if hasattr(fit, "limit")
                                                           else ("order", "C"), figures)))
    axes.set_xlabel("step size h")
    axes.set_ylabel(label)
    axes.legend(loc="best")
    return axes
