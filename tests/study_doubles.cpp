// Prints every row of both tables as the study computes them, unrounded:
// "TABLE n y error" with y and the error in C's exact hexadecimal notation,
// n = 1, 2, ... up to where the study ends each table. The report's tests
// measure against these how far the report's own sweeps, which take numpy's
// exp, lie from the study's doubles.
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "methods/heun.h"
#include "methods/model_problem.h"
#include "methods/rk4.h"
#include "study/study.h"

int main() {
  const double reference = reference_value();
  (void)std::printf("reference %a\n", reference);
  for (const study_phase* phase : {&rk4_phase, &heun_phase}) {
    // NOLINTNEXTLINE(clang-analyzer-security.FloatLoopCounter)
    for (double n = 1.0; n < phase->n_limit; n = n + 1.0) {
      const double y = solution_at_end(phase->method, n);
      const double error = std::fabs(reference - y);
      (void)std::printf("%s %.0f %a %a\n", phase->file_name, n, y, error);
      if (error < tolerance) {
        break;
      }
    }
  }
  return 0;
}
