// The model initial-value problem of the study:
//   y' = 4 e^(0.8 x) - 0.5 y,  y(0) = 2,  on 0 <= x <= 4.
#pragma once

#include "methods/double_arithmetic.h"

inline constexpr double start_x = 0.0;
inline constexpr double start_y = 2.0;
inline constexpr double interval_length = 4.0;

inline constexpr double growth_rate = 0.8;
inline constexpr double forcing_amplitude = 4.0;
inline constexpr double decay_rate = 0.5;

// Slope y' at (x, y), as t = 0.8 * x, e = exp(t), then e * 4 - 0.5 * y.
double rhs(double x, double y);

// Exact solution at x = 4, evaluated as
// ((exp(5.2) - 1) * 4 / 1.3 + 2) / exp(2), one rounding per operation.
double reference_value();
