// Heun's method (Euler predictor, one trapezoidal corrector), the second
// phase of the study.
#pragma once

#include "study/study_phase.h"

// One step from (x, y) of size h, each operation rounded in this order:
//   k1 = rhs(x, y)
//   k2 = rhs(x + h, y + k1 * h)
//   return y + (k1 + k2) * h / 2   (sum, times h, halved, added to y)
double heun_step(double x, double y, double h);

extern const study_phase heun_phase;
