#include "methods/model_problem.h"

#include <cmath>

namespace {

// The closed form at the end of the interval, written with the literals
// 1.3, 5.2 and 2 as its rounding order fixes them; the asserts tie them to
// the model's constants.
constexpr double combined_rate = 1.3;
constexpr double growth_exponent = 5.2;
constexpr double decay_exponent = 2.0;
static_assert(combined_rate == growth_rate + decay_rate);
static_assert(growth_exponent == combined_rate * interval_length);
static_assert(decay_exponent == decay_rate * interval_length);

} // namespace

double rhs(double x, double y) {
  const double t = growth_rate * x;
  const double e = std::exp(t);
  return e * forcing_amplitude - decay_rate * y;
}

double reference_value() {
  double a = std::exp(growth_exponent);
  a = a - 1.0;
  a = a * forcing_amplitude;
  a = a / combined_rate;
  a = a + start_y;
  return a / std::exp(decay_exponent);
}
