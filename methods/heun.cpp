/*
 * Advances y by the mean of the slopes at a step's two ends.
 */
#include "methods/heun.h"

#include "methods/double_arithmetic.h"
#include "methods/model_problem.h"

double heun_step(double x, double y, double h) {
  const double k1 = rhs(x, y);
  const double k2 = rhs(x + h, y + k1 * h);
  return y + (k1 + k2) * h / 2;
}

// The sweep runs only while n is below n_limit, so 9999 is its last possible n.
constinit const study_phase heun_phase{
    .method = heun_step,
    .banner = "\n\nNow calculating for HEUN method. Please wait...\n",
    .file_name = "HEUN.txt",
    .n_limit = 10000.0,
    .saved_message = "\t The result is saved in HEUN.txt.",
};
