// Classical fourth-order Runge-Kutta, the first phase of the study.
#pragma once

#include "study/study_phase.h"

// One step from (x, y) of size h, each operation rounded in this order:
//   k1 = rhs(x, y)
//   k2 = rhs(x + h / 2, y + k1 * h / 2)   (k1 * h first, then halved)
//   k3 = rhs(x + h / 2, y + k2 * h / 2)
//   k4 = rhs(x + h, y + k3 * h)
//   s = k1 + 2 * k2, s = s + 2 * k3, s = s + k4
//   return y + s * h / 6                   (s * h first, then / 6)
double rk4_step(double x, double y, double h);

extern const study_phase rk4_phase;
