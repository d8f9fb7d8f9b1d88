"""The two methods of the study, as the report speaks of them."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Method:
    name: str  # as the study names it: its table is NAME.txt
    label: str  # as people write it
    order: int  # the method's order of convergence, in theory
    evaluations_per_step: int  # right-hand side calls per step
    n_limit: int  # the study's bound: n runs while below it
    colour: str  # in the picture


RK4 = Method("RK4", "RK4", 4, 4, 1000, "tab:blue")
HEUN = Method("HEUN", "Heun", 2, 2, 10000, "tab:red")
METHODS = (RK4, HEUN)  # in the study's order
