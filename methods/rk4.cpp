/*
 * Combines four slope evaluations into one step, which the record below hands to the sweep.
 */
#include "methods/rk4.h"

#include "methods/double_arithmetic.h"
#include "methods/model_problem.h"

double rk4_step(double x, double y, double h) {
  const double k1 = rhs(x, y);
  const double k2 = rhs(x + h / 2, y + k1 * h / 2);
  const double k3 = rhs(x + h / 2, y + k2 * h / 2);
  const double k4 = rhs(x + h, y + k3 * h);
  double s = k1 + 2 * k2;
  s = s + 2 * k3;
  s = s + k4;
  // The weights 1, 2, 2 and 1 add up to 6, so four equal slopes k would move y by about k * h.
  return y + s * h / 6;
}

constinit const study_phase rk4_phase{
    .method = rk4_step,
    .banner = "\nNow calculating for RK4 method. Please wait...\n",
    .file_name = "RK4.txt",
    .n_limit = 1000.0,
    .saved_message = "\t The result is saved in RK4.txt.",
};
