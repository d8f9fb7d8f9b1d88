// Prints the Heun end values at the step counts where glibc's two exp
// variants are known to differ in the last bit, in full, so that a test can
// see which exp a run gets.
#include <cstdio>
#include <initializer_list>

#include "methods/heun.h"
#include "study/study.h"

int main() {
  for (const double n : {1611.0, 4220.0, 7187.0, 9388.0}) {
    (void)std::printf("%.0f %a\n", n, solution_at_end(heun_step, n));
  }
  return 0;
}
