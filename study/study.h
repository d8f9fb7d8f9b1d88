// The convergence study: for n = 1, 2, ... integrate the model problem with
// n equal steps, write n, y(4) and |reference - y(4)| as one table row, and
// stop once the error is below the tolerance or n reaches the phase's bound.
#pragma once

#include "study/study_phase.h"

// The name every message on standard error starts with.
inline constexpr const char* program_name = "convergence_study";

inline constexpr double tolerance = 1e-8;
inline constexpr const char* row_format = "%.0f\t%.8f\t%.8f\t\n";
inline constexpr const char* closing_line =
    "------------------------------------------- [ Done ]\n";

// y at the end of the interval after n steps of size interval_length / n
// from the start point. x advances by repeated addition of h. n must be a
// whole number from 1 to the largest 32-bit step index; anything else is
// reported on standard error and aborts.
double solution_at_end(step_function method, double n);

// Runs one phase: banner, table, closing line, saved message. The table is
// written under a temporary name and renamed onto its own once complete and
// synced. If it cannot be created, written, synced, closed or renamed,
// reports that on standard error, removes the temporary file, leaves any
// earlier table as it was and returns false without the closing texts;
// returns true once the new table is in place.
[[nodiscard]] bool run_phase(const study_phase& phase, double reference);

// Runs every phase in order against the reference value and stops at the
// first phase whose table fails. Returns the process exit status: success
// exactly when every table was completely written.
int run_study();
