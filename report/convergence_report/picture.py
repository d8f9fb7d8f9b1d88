"""The picture: each method's error against the step size and against the
work, with the convergence tables' rows, reference slopes and the 1e-5
line. It draws
what the report concludes from: its recomputation of the study's errors,
which every printed row has confirmed, not their 8 printed decimals."""

import contextlib
import math
import os

import matplotlib
import numpy as np
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.ticker import FuncFormatter, NullFormatter

from .analysis import RESOLVED_ERROR, RESOLVED_ERROR_TEXT, order_text
from .formatting import plus_minus
from .sweeps import INTERVAL_LENGTH

# Read both when the figure is made (the font size) and when it is saved:
# in an SVG text stays text, searchable, and its ids do not change from run
# to run.
STYLE = {"font.size": 11, "svg.fonttype": "none", "svg.hashsalt": "convergence_report"}
# No creation date, so the same tables give the same picture.
NO_DATE = {"svg": {"Date": None}, "pdf": {"CreationDate": None}}
# Every text is plain Unicode in one font, no TeX-like formula: a formula
# becomes text whose glyphs each carry a position of their own, which some
# SVG viewers (librsvg, behind GNOME's viewer and ImageMagick) cannot place.
TITLE = "Convergence on y\u2032 = 4\u00b7exp(0.8x) \u2212 0.5\u00b7y, y(0) = 2: error at x = 4"
ERROR_LABEL = "absolute error |y(4) \u2212 y\u2099|, unrounded"
SUPERSCRIPTS = str.maketrans("-0123456789", "\u207b\u2070\u00b9\u00b2\u00b3\u2074\u2075"
                                            "\u2076\u2077\u2078\u2079")


def decade_label(value, _position=None):
    """A log axis's tick at a power of ten as 10 with a superscript
    exponent, 10\u207b\u2075, in plain text; nothing at any other tick."""
    exponent = round(math.log10(value)) if value > 0 else None
    if exponent is None or not math.isclose(value, 10.0**exponent):
        return ""
    return "10" + str(exponent).translate(SUPERSCRIPTS)


@contextlib.contextmanager
def report_style():
    """matplotlib's own defaults and STYLE, whatever a matplotlibrc or the
    program around it has set, for as long as the context lasts."""
    with matplotlib.rc_context():
        matplotlib.rcdefaults()
        matplotlib.rcParams.update(STYLE)
        yield


class ReportFigure(Figure):
    """The report's picture: a matplotlib Figure that saves itself in the
    report's style, whoever calls savefig, so that a program of yours gets
    the picture the command writes, byte for byte; in a notebook it shows
    as that picture."""

    def savefig(self, fname, *, format=None, metadata=None, **options):  # noqa: A002
        if format is None and isinstance(fname, (str, os.PathLike)):
            format = os.path.splitext(os.fsdecode(fname))[1][1:].lower() or None
        format = (format or matplotlib.rcParams["savefig.format"]).lower()
        if metadata is None:
            metadata = NO_DATE.get(format)
        with report_style():
            super().savefig(fname, format=format, metadata=metadata, **options)

    def _repr_png_(self):
        """How Jupyter and IPython show it: the picture itself, as PNG, with
        no pyplot and no backend to set."""
        import io

        picture = io.BytesIO()
        self.savefig(picture, format="png")
        return picture.getvalue()


def reference_line(result):
    """The step sizes and errors of a line with the method's theoretical
    slope, to lay beside its fitted rows: over their range of h, widened to a
    decade about its middle where it is shorter, and a factor 6 below the
    fitted rows' mean point in log-log, so that it touches none of them."""
    fit_h = INTERVAL_LENGTH / result.fit_n
    widening = 10 ** (max(1.0 - np.log10(fit_h.max() / fit_h.min()), 0.0) / 2)
    h = np.array([fit_h.min() / widening, fit_h.max() * widening])
    middle = np.exp(np.log(fit_h).mean())
    anchor = np.exp(np.log(result.fit_error).mean()) / 6
    return h, anchor * (h / middle) ** result.method.order


def figure(results):
    """Both panels of `results`, as a matplotlib Figure (no pyplot, no
    backend) that saves as the command does."""
    with report_style():
        return _figure(results)


def _figure(results):
    figure = ReportFigure(figsize=(14, 7))
    by_step, by_work = figure.subplots(1, 2, sharey=True)
    figure.suptitle(TITLE)
    draw_panels(by_step, by_work, results)
    # One short legend below both panels.
    figure.legend(*zip(*legend_entries(results)), loc="lower center",
                  bbox_to_anchor=(0.5, 0.05), ncol=3, frameon=False)
    figure.text(0.5, 0.015, "Errors unrounded, as the report computes every row again: within "
                "2.9e-14 of the study's doubles, and checked against the 8 decimals printed.",
                ha="center", color="0.35", fontsize="small")
    # Fixed margins: an automatic layout would take half the report's time.
    figure.subplots_adjust(left=0.06, right=0.985, top=0.89, bottom=0.2, wspace=0.06)
    return figure


def plot(results, axes=None):
    """Both panels drawn into `axes` (two matplotlib Axes), or into a new
    pyplot figure's where None, each with its legend; the two Axes. The
    caller's style and size hold: nothing here sets them."""
    if axes is None:
        import matplotlib.pyplot as pyplot

        axes = pyplot.subplots(1, 2, sharey=True, figsize=(12, 5), layout="constrained")[1]
    try:
        by_step, by_work = axes
    except (TypeError, ValueError):
        raise TypeError(f"plot() draws into two matplotlib Axes, not {axes!r:.60}") from None
    if not all(isinstance(panel, Axes) for panel in (by_step, by_work)):
        raise TypeError(f"plot() draws into two matplotlib Axes, not {axes!r:.60}")
    draw_panels(by_step, by_work, results)
    entries = legend_entries(results)
    by_step.legend(*zip(*entries[:len(results)]), loc="upper left")
    by_work.legend(*zip(*entries[len(results):]), loc="upper right")
    return by_step, by_work


def draw_panels(by_step, by_work, results):
    """The error of each result against the step size on `by_step` and
    against the work on `by_work`: curves, the convergence tables' rows, the
    reference slopes, the 1e-5 line and the work marked."""
    for axes in (by_step, by_work):
        axes.axhline(RESOLVED_ERROR, color="black", linestyle=":", linewidth=1.2)
    for r in results:
        method, n = r.method, r.n
        shown = r.recomputed_error > 0  # a log scale has no place for an error of 0
        for axes, scale in ((by_step, lambda n: INTERVAL_LENGTH / n),
                            (by_work, lambda n: method.evaluations_per_step * n)):
            axes.loglog(scale(n[shown]), r.recomputed_error[shown], color=method.colour,
                        linewidth=1.4)
            # Filled and on top: a row stands out even on the 1e-5 line.
            axes.loglog(scale(r.doubling_n), r.doubling_error, linestyle="none", marker="o",
                        markersize=6.5, markerfacecolor=method.colour,
                        markeredgecolor="white", zorder=3, color=method.colour)
        by_step.loglog(*reference_line(r), color=method.colour, linestyle=(0, (6, 3)),
                       linewidth=1, alpha=0.8)
        if r.work:
            # Marked on the axis, below the curve: nothing covers a row.
            by_work.plot(r.work, 0, marker="^", markersize=9, color=method.colour,
                         transform=by_work.get_xaxis_transform(), clip_on=False)
            by_work.annotate(f"{r.work}", (r.work, 0), xycoords=by_work.get_xaxis_transform(),
                             xytext=(7, 5), textcoords="offset points", color=method.colour)
    by_step.set(title="Error against step size", xlabel="step size h = 4 / n",
                ylabel=ERROR_LABEL)
    counts = ", ".join(f"{r.method.evaluations_per_step} n for {r.method.label}" for r in results)
    by_work.set(title=f"Error against work (marked: the work to reach {RESOLVED_ERROR_TEXT})",
                xlabel=f"slope evaluations ({counts})")
    for axes in (by_step, by_work):
        axes.grid(True, which="major", alpha=0.4)
        axes.margins(0.04)
        for axis in (axes.xaxis, axes.yaxis):
            axis.set_major_formatter(FuncFormatter(decade_label))
            axis.set_minor_formatter(NullFormatter())


def legend_entries(results):
    """The legend's (handle, text) pairs: each method with its observed
    order as printed, then the rows, the slopes and the 1e-5 line."""
    grey = "0.35"
    entries = [(Line2D([], [], color=r.method.colour, linewidth=1.4),
                f"{r.method.label}, observed order {plus_minus(order_text(r))}")
               for r in results]
    return entries + [
        (Line2D([], [], linestyle="none", marker="o", markersize=6.5, color=grey,
                markeredgecolor="white"), "rows of the convergence tables"),
        (Line2D([], [], color=grey, linestyle=(0, (6, 3)), linewidth=1),
         ("slope " if len(results) == 1 else "slopes ")
         + " and ".join(str(r.method.order) for r in results)),
        (Line2D([], [], color="black", linestyle=":", linewidth=1.2),
         f"error {RESOLVED_ERROR_TEXT}"),
    ]


def draw(results, output, picture_format):
    """Both panels, written to the open binary file `output` as
    `picture_format` (svg, png or pdf): figure(results), saved."""
    figure(results).savefig(output, format=picture_format)
