#include "study/study.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "methods/double_arithmetic.h"
#include "methods/heun.h"
#include "methods/model_problem.h"
#include "methods/rk4.h"

namespace {

constexpr const char* program_name = "convergence_study";

constexpr std::array<const study_phase*, 2> phase_list{&rk4_phase, &heun_phase};

// The console only shows progress: a closed, full or abandoned standard
// output must not stop the study, so its errors are deliberately ignored.
void show(const char* text) {
  (void)std::fputs(text, stdout);
  (void)std::fflush(stdout);
}

// errno of the call that just failed; EIO where the library left it unset.
int last_error() { return errno != 0 ? errno : EIO; }

void report(const char* action, const char* file_name, int error_number) {
  (void)std::fprintf(stderr, "%s: cannot %s %s: %s\n", program_name, action,
                     file_name, std::strerror(error_number));
}

// Writes every row of the sweep. Returns 0, or the errno of the first
// failed write.
int write_rows(std::FILE* table, const study_phase& phase, double reference) {
  // The step count is a double on purpose: it is printed, divides the
  // interval and bounds the inner loop as one.
  // NOLINTNEXTLINE(clang-analyzer-security.FloatLoopCounter)
  for (double n = 1.0; n < phase.n_limit; n = n + 1.0) {
    const double y = solution_at_end(phase.method, n);
    const double error = std::fabs(reference - y);
    errno = 0;
    if (std::fprintf(table, row_format, n, y, error) < 0) {
      return last_error();
    }
    if (error < tolerance) {
      break;
    }
  }
  return 0;
}

} // namespace

double solution_at_end(step_function method, double n) {
  double x = start_x;
  double y = start_y;
  const double h = interval_length / n;
  for (std::int32_t i = 0; static_cast<double>(i) < n; ++i) {
    y = method(x, y, h);
    x = x + h;
  }
  return y;
}

bool run_phase(const study_phase& phase, double reference) {
  show(phase.banner);
  errno = 0;
  std::FILE* table = std::fopen(phase.file_name, "w");
  if (table == nullptr) {
    report("create", phase.file_name, last_error());
    return false;
  }
  int write_error = write_rows(table, phase, reference);
  // Closing flushes the last buffered rows, so it can fail too.
  errno = 0;
  if (std::fclose(table) != 0 && write_error == 0) {
    write_error = last_error();
  }
  if (write_error != 0) {
    report("write", phase.file_name, write_error);
    // A truncated table must not be mistaken for a result.
    errno = 0;
    if (std::remove(phase.file_name) != 0) {
      report("remove the incomplete", phase.file_name, last_error());
    }
    return false;
  }
  show(closing_line);
  show(phase.saved_message);
  return true;
}

int run_study() {
  const double reference = reference_value();
  for (const study_phase* phase : phase_list) {
    if (!run_phase(*phase, reference)) {
      return EXIT_FAILURE;
    }
  }
  return EXIT_SUCCESS;
}
