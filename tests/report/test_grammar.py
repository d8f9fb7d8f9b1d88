"""The rows' grammar, as a property: every row that %.0f and %.8f write in
the tables' range is read, and none that they could not have written."""

import pytest

from convergence_report.tables import ROW

hypothesis = pytest.importorskip("hypothesis")  # Debian: python3-hypothesis
strategies = hypothesis.strategies

LARGEST = 999.99999999  # three digits before the point, as the study's values have
Y = strategies.floats(-LARGEST, LARGEST)
ERROR = strategies.floats(0.0, LARGEST)
N = strategies.integers(1, 99999)
# Nothing written beside the tests, and no deadline for a loaded machine.
SETTINGS = hypothesis.settings(database=None, deadline=None)


def row(n, y, error):
    return b"%d\t%.8f\t%.8f\t\n" % (n, y, error)


@SETTINGS
@hypothesis.given(N, Y, ERROR, strategies.sampled_from([b"\n", b"\r\n"]))
def test_every_row_the_study_could_print_is_read(n, y, error, line_end):
    text = row(n, y, error)[:-1] + line_end
    match = ROW.fullmatch(text)
    assert match is not None, text
    assert (int(match[1]), float(match[2]), float(match[3])) == \
        (n, float(b"%.8f" % y), float(b"%.8f" % error))


# Each changes one field of a row to what %.0f or %.8f never writes.
VARIANTS = {
    "leading zero on n": lambda n, y, e: (b"0" + n, y, e),
    "leading zero on y": lambda n, y, e: (n, b"-0" + y[1:] if y.startswith(b"-") else b"0" + y,
                                          e),
    "leading zero on the error": lambda n, y, e: (n, y, b"0" + e),
    "plus sign on y": lambda n, y, e: (n, b"+" + y.lstrip(b"-"), e),
    "sign on the error": lambda n, y, e: (n, y, b"-" + e),
    "seven decimals": lambda n, y, e: (n, y[:-1], e),
    "nine decimals": lambda n, y, e: (n, y, e + b"0"),
    "no digit before the point": lambda n, y, e: (n, y, b"." + e.split(b".")[1]),
    "comma for the point": lambda n, y, e: (n, y.replace(b".", b","), e),
    "space before y": lambda n, y, e: (n, b" " + y, e),
}


@SETTINGS
@hypothesis.given(N, Y, ERROR, strategies.sampled_from(sorted(VARIANTS)))
def test_no_variant_of_such_a_row_is_read(n, y, error, variant):
    fields = row(n, y, error).split(b"\t")[:3]
    changed = VARIANTS[variant](*fields)
    assert ROW.fullmatch(b"\t".join(changed) + b"\t\n") is None, (variant, changed)
