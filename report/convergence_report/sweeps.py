"""The study's arithmetic, done again independently of its tables: the model
problem, the two methods and their sweeps over n, in numpy.

Every operation is the study's, in the order it rounds: numpy's float64 is
the same IEEE double, and its element-wise operations round one by one. Only
exp may differ from the C library's in the last bit, which moves y(4) by far
less than the tables' 8 decimals show (a few units in the 14th here).
"""

import functools

import numpy as np

INTERVAL_LENGTH = 4.0
START_X, START_Y = 0.0, 2.0


def rhs(x, y):
    """y' = 4 e^(0.8 x) - 0.5 y, for doubles or arrays of them."""
    return np.exp(0.8 * x) * 4 - 0.5 * y


def reference_value():
    """The exact y(4), computed as the study computes it."""
    return ((np.exp(5.2) - 1) * 4 / 1.3 + 2) / np.exp(2.0)


def rk4_step(x, y, h):
    k1 = rhs(x, y)
    k2 = rhs(x + h / 2, y + k1 * h / 2)
    k3 = rhs(x + h / 2, y + k2 * h / 2)
    k4 = rhs(x + h, y + k3 * h)
    return y + (k1 + 2 * k2 + 2 * k3 + k4) * h / 6


def heun_step(x, y, h):
    k1 = rhs(x, y)
    k2 = rhs(x + h, y + k1 * h)
    return y + (k1 + k2) * h / 2


STEPS = {"RK4": rk4_step, "HEUN": heun_step}  # by the method's name


def stepped_end_values(step, count):
    """y(4) after n = 1, 2, ..., `count` steps of the step function `step`,
    each sweep as the study runs it: from (0, 2), x advanced by repeated
    addition of h = 4 / n.

    All sweeps advance together, one array operation per step index: at
    step index i, the sweeps with n > i take a step. The sweeps are held
    longest first, so those are always a leading slice."""
    n = np.arange(count, 0, -1, dtype=np.float64)
    h = INTERVAL_LENGTH / n
    x = np.full(count, START_X)
    y = np.full(count, START_Y)
    for index in range(count):
        going = slice(0, count - index)
        y[going] = step(x[going], y[going], h[going])
        x[going] += h[going]
    return y[::-1].copy()


def heun_end_values(count):
    """stepped_end_values(heun_step, count), bit for bit, in half the time:
    a step's second slope evaluates exp at x + h, which is the next step's
    x, so each exponential is computed once and carried over; and every
    operation writes into arrays made once."""
    mul, add, sub, exp = np.multiply, np.add, np.subtract, np.exp
    n = np.arange(count, 0, -1, dtype=np.float64)
    h = INTERVAL_LENGTH / n
    x = np.full(count, START_X)
    y = np.full(count, START_Y)
    forcing = exp(0.8 * x) * 4  # the term e^(0.8 x) * 4 of rhs at each sweep's x
    k1, k2, work = np.empty(count), np.empty(count), np.empty(count)
    for index in range(count):
        going = slice(0, count - index)
        x_, y_, h_, forcing_ = x[going], y[going], h[going], forcing[going]
        k1_, k2_, work_ = k1[going], k2[going], work[going]
        # k1 = rhs(x, y)
        sub(forcing_, mul(y_, 0.5, out=work_), out=k1_)
        # x + h, for k2 and as the next step's x
        add(x_, h_, out=x_)
        # k2 = rhs(x + h, y + k1 * h)
        mul(exp(mul(x_, 0.8, out=work_), out=work_), 4, out=forcing_)
        add(y_, mul(k1_, h_, out=work_), out=work_)
        sub(forcing_, mul(work_, 0.5, out=work_), out=k2_)
        # y + (k1 + k2) * h / 2
        # (halving by a multiply: the same double as dividing by 2, and quicker)
        add(y_, mul(mul(add(k1_, k2_, out=k1_), h_, out=k1_), 0.5, out=k1_), out=y_)
    return y[::-1].copy()


def end_values(method, count):
    """y(4) after n = 1, 2, ..., `count` steps of `method`, as the study
    computes each: a new array, computed once per method and count in a
    process (a program that reads the same tables again waits once)."""
    return computed_end_values(method.name, count).copy()


@functools.lru_cache(maxsize=8)
def computed_end_values(name, count):
    if name == "HEUN":
        return heun_end_values(count)
    return stepped_end_values(STEPS[name], count)
