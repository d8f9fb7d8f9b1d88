#include "study/study.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "methods/double_arithmetic.h"
#include "methods/heun.h"
#include "methods/model_problem.h"
#include "methods/rk4.h"
#include "study/table_file.h"

namespace {

constexpr std::array<const study_phase*, 2> phase_list{&rk4_phase, &heun_phase};

// The console only shows progress: a closed, full or abandoned standard
// output must not stop the study, so its errors are deliberately ignored.
void show(const char* text) {
  (void)std::fputs(text, stdout);
  (void)std::fflush(stdout);
}

void report(const char* action, const char* file_name,
            const std::error_code& error) {
  (void)std::fprintf(stderr, "%s: cannot %s %s: %s\n", program_name, action,
                     file_name, error.message().c_str());
}

// Writes every row of the sweep. Returns the error of the first failed
// write, if any.
std::error_code write_rows(std::FILE* table, const study_phase& phase,
                           double reference) {
  // The step count is a double on purpose: it is printed, divides the
  // interval and bounds the inner loop as one.
  // NOLINTNEXTLINE(clang-analyzer-security.FloatLoopCounter)
  for (double n = 1.0; n < phase.n_limit; n = n + 1.0) {
    const double y = solution_at_end(phase.method, n);
    const double error = std::fabs(reference - y);
    errno = 0;
    if (std::fprintf(table, row_format, n, y, error) < 0) {
      return error_of_last_call();
    }
    if (error < tolerance) {
      break;
    }
  }
  return {};
}

} // namespace

double solution_at_end(step_function method, double n) {
  // The step index is 32 bits wide: a larger n would overflow it.
  constexpr double largest_n = std::numeric_limits<std::int32_t>::max();
  if (!(n >= 1.0 && n <= largest_n && std::trunc(n) == n)) {
    (void)std::fprintf(stderr,
                       "%s: solution_at_end needs a whole step count from 1 "
                       "to %.0f, not %g\n",
                       program_name, largest_n, n);
    std::abort();
  }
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
  table_file table;
  if (const std::error_code error = open_table(phase.file_name, table)) {
    if (folder_deleted(phase.file_name)) {
      // The system's own reason (EPERM, ENOENT) would send the user looking
      // for the wrong fault.
      (void)std::fprintf(stderr,
                         "%s: cannot create %s: the current folder has been "
                         "deleted\n",
                         program_name, phase.file_name);
    } else {
      report("create", phase.file_name, error);
    }
    return false;
  }
  std::error_code error = write_rows(table.stream, phase, reference);
  if (!error) {
    error = close_table(table);
  }
  if (error) {
    report("write", phase.file_name, error);
    discard_table(table);
    return false;
  }
  if (const std::error_code replace_error =
          install_table(table, phase.file_name)) {
    report("replace", phase.file_name, replace_error);
    discard_table(table);
    return false;
  }
  // The new table is in place, but it is not done until it would survive
  // a power cut.
  if (const std::error_code sync_error = sync_table_folder(phase.file_name)) {
    report("sync the folder of", phase.file_name, sync_error);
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
