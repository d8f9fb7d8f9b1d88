"""The picture: each method's error against the step size and against the
work, with the fitted rows, reference slopes and the 1e-5 line. It draws
what the report concludes from: the study's unrounded errors, which every
printed row has confirmed, not their 8 printed decimals."""

import io
import re

import matplotlib
import numpy as np
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from .analysis import RESOLVED_ERROR, RESOLVED_ERROR_TEXT, two_decimals
from .sweeps import INTERVAL_LENGTH

STYLE = {"font.size": 11}
# In an SVG text stays text, and its ids do not change from run to run. Its
# formulas are set in the sans font of the rest, whose glyphs are the
# characters they show: TeX's fonts keep a glyph such as the prime at
# another character's code, which a viewer without them shows as that one.
SVG_STYLE = {**STYLE, "svg.fonttype": "none", "svg.hashsalt": "convergence_report",
             "mathtext.fontset": "custom", "mathtext.rm": "sans", "mathtext.it": "sans:italic",
             "mathtext.bf": "sans:bold", "mathtext.sf": "sans", "mathtext.cal": "sans",
             "mathtext.tt": "monospace"}
GENERIC_FAMILIES = ("serif", "sans-serif", "monospace", "cursive", "fantasy")


def reference_line(result):
    """The step sizes and errors of a line with the method's theoretical
    slope, to lay beside its fitted rows: over their range of h, widened to a
    decade about its middle where it is shorter, and a factor 6 below the
    fit's mean point in log-log, so that it touches none of them."""
    fit_h = INTERVAL_LENGTH / result.fit_n
    widening = 10 ** (max(1.0 - np.log10(fit_h.max() / fit_h.min()), 0.0) / 2)
    h = np.array([fit_h.min() / widening, fit_h.max() * widening])
    middle = np.exp(np.log(fit_h).mean())
    anchor = np.exp(np.log(result.fit_error).mean()) / 6
    return h, anchor * (h / middle) ** result.method.order


def figure(results, style=SVG_STYLE):
    """Both panels of `results`, as a matplotlib Figure (no pyplot, no
    backend)."""
    with matplotlib.rc_context(style):
        return _figure(results)


def _figure(results):
    figure = Figure(figsize=(14, 7))
    by_step, by_work = figure.subplots(1, 2, sharey=True)
    figure.suptitle(r"Convergence on $y' = 4\,e^{0.8x} - 0.5\,y$, $y(0) = 2$: error at $x = 4$")
    for axes in (by_step, by_work):
        axes.axhline(RESOLVED_ERROR, color="black", linestyle=":", linewidth=1.2)
    for r in results:
        method, n = r.method, r.n
        shown = r.study_error > 0  # a log scale has no place for an error of 0
        for axes, scale in ((by_step, lambda n: INTERVAL_LENGTH / n),
                            (by_work, lambda n: method.evaluations_per_step * n)):
            axes.loglog(scale(n[shown]), r.study_error[shown], color=method.colour,
                        linewidth=1.4)
            # Filled and on top: a fitted row stands out even on the 1e-5 line.
            axes.loglog(scale(r.fit_n), r.fit_error, linestyle="none", marker="o",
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
                ylabel=r"absolute error $|y_{exact}(4) - y_n|$, unrounded")
    by_work.set(title=f"Error against work (marked: the work to reach {RESOLVED_ERROR_TEXT})",
                xlabel="slope evaluations (4 n for RK4, 2 n for Heun)")
    for axes in (by_step, by_work):
        axes.grid(True, which="major", alpha=0.4)
        axes.margins(0.04)
    # One short legend below both panels.
    grey = "0.35"
    entries = [(Line2D([], [], color=r.method.colour, linewidth=1.4),
                f"{r.method.label}, order {two_decimals(r.order)}") for r in results]
    entries += [
        (Line2D([], [], linestyle="none", marker="o", markersize=6.5, color=grey,
                markeredgecolor="white"), "fitted rows"),
        (Line2D([], [], color=grey, linestyle=(0, (6, 3)), linewidth=1),
         "slopes " + " and ".join(str(r.method.order) for r in results)),
        (Line2D([], [], color="black", linestyle=":", linewidth=1.2),
         f"error {RESOLVED_ERROR_TEXT}"),
    ]
    figure.legend(*zip(*entries), loc="lower center", bbox_to_anchor=(0.5, 0.05), ncol=5,
                  frameon=False)
    figure.text(0.5, 0.015, "Errors as the study computed them, in full: the report computes "
                "every row again and checks it against the 8 decimals printed.",
                ha="center", color="0.35", fontsize="small")
    # Fixed margins: an automatic layout would take half the report's time.
    figure.subplots_adjust(left=0.06, right=0.985, top=0.89, bottom=0.2, wspace=0.06)
    return figure


def with_generic_fallback(svg):
    """The bytes `svg` with a generic family after every font list that
    names none (matplotlib names only the font of a formula's glyphs), so
    that a viewer without that font takes one of the same kind."""
    def completed(match):
        families = [family.strip().strip("'\"") for family in match[2].split(",")]
        if any(family in GENERIC_FAMILIES for family in families):
            return match[0]
        return f"{match[0]}, {'monospace' if 'Mono' in match[2] else 'sans-serif'}"

    text = re.sub(r"(font: (?:[a-z-]+ )*[0-9.]+px )([^;\"]+)", completed, svg.decode("utf-8"))
    return text.encode("utf-8")


def draw(results, output, picture_format):
    """Both panels, written to the open binary file `output` as
    `picture_format` (svg, png or pdf)."""
    style = SVG_STYLE if picture_format == "svg" else STYLE
    with matplotlib.rc_context(style):
        drawn = _figure(results)
        # No creation date, so the same tables give the same picture.
        metadata = {"svg": {"Date": None}, "pdf": {"CreationDate": None}}.get(picture_format)
        if picture_format == "svg":
            svg = io.BytesIO()
            drawn.savefig(svg, format="svg", metadata=metadata)
            output.write(with_generic_fallback(svg.getvalue()))
        else:
            drawn.savefig(output, format=picture_format, metadata=metadata)
