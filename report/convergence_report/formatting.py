"""How figures are shown: each to the decimals its uncertainty supports,
as text (4.00001 +/- 0.00005), with \u00b1 for pictures and pages, and the
small HTML tables a notebook shows. The results, the summary and the
display all print through here."""

import math
from html import escape

# No figure is printed to more than 8 significant digits, so that a result
# reads as one line of 80 columns whatever its size.
RELATIVE_FLOOR = 1e-7
# Outside this range a figure is printed with a shared exponent.
FIXED_RANGE = (1e-4, 1e6)


def decimals(uncertainty):
    """The decimals at which `uncertainty`, rounded up to one significant
    digit, stands: 3e-5 and 2.1e-5 have 5, 9.7e-5 has 4 (it rounds up to
    1e-4). At least 0: an uncertainty of 10 or more is rounded up to a whole
    number."""
    places = -math.floor(math.log10(uncertainty))
    if math.ceil(round(uncertainty * 10**places, 9)) >= 10:
        places -= 1
    return max(places, 0)


def rounded(value, uncertainty, relative_floor=RELATIVE_FLOOR):
    """`value +/- uncertainty`, the uncertainty rounded up to one
    significant digit (decimals() says where) and never below
    `relative_floor` (1e-7) of the value, and the value to the same
    decimal. Outside 1e-4 to 1e6 both share an exponent:
    (1.00000 +/- 0.00005)e-30. Never raises."""
    if not (math.isfinite(value) and math.isfinite(uncertainty)):
        return f"{value!r} +/- {uncertainty!r}"
    uncertainty = max(abs(uncertainty), abs(value) * relative_floor, 5e-324)
    size = max(abs(value), uncertainty)
    if FIXED_RANGE[0] <= size < FIXED_RANGE[1]:
        return fixed(value, uncertainty)
    exponent = math.floor(math.log10(size))
    if 10.0**exponent > size:  # log10 rounded up across a power of ten
        exponent -= 1

    def scaled(number):  # in two steps where 10^-exponent is beyond a double
        return (number * 10.0**-exponent if exponent > -300
                else number * 1e300 * 10.0**(-exponent - 300))

    return f"({fixed(scaled(value), scaled(uncertainty))})e{exponent:+03d}"


def fixed(value, uncertainty):
    places = decimals(uncertainty)
    up = math.ceil(round(uncertainty * 10**places, 9)) / 10**places
    text = f"{value:.{places}f}"
    if float(text) == 0:
        text = text.lstrip("-")
    return f"{text} +/- {up:.{places}f}"


def plus_minus(text):
    """A printed figure, 4.00001 +/- 0.00005, as a picture or a page shows
    it: with \u00b1."""
    return text.replace(" +/- ", " \u00b1 ")


def step_range(smallest, largest):
    """The span of step sizes a fit used, in 3 significant digits, and in
    octaves, rounded down so that a span just short of a limit never reads
    as reaching it: "h 0.0367 to 0.4 (3.44 octaves)"."""
    octaves = math.floor(math.log2(largest / smallest) * 100) / 100
    return f"h {smallest:.3g} to {largest:.3g} ({octaves:.2f} octaves)"


def html_table(rows):
    """(name, value) rows as a small HTML table, every text escaped."""
    return ("<table>" + "".join(f"<tr><th style='text-align:left'>{escape(name)}</th>"
                                f"<td style='text-align:left'>{escape(value)}</td></tr>"
                                for name, value in rows) + "</table>")


def html_grid(header, rows):
    """A table of texts with a header row, numbers aligned right, every text
    escaped."""
    cells = "".join(f"<th style='text-align:right'>{escape(name)}</th>" for name in header)
    body = "".join("<tr>" + "".join(f"<td style='text-align:right'>{escape(text)}</td>"
                                    for text in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{cells}</tr></thead><tbody>{body}</tbody></table>"


def html_details(summary, content):
    """`content` under a section that opens on a click, as xarray shows its
    parts: `summary` is what shows closed."""
    return f"<details><summary>{escape(summary)}</summary>{content}</details>"
