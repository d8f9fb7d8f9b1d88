// The convergence study: for n = 1, 2, ... integrate the model problem with
// n equal steps, write n, y(4) and |reference - y(4)| as one table row, and
// stop once the error is below the tolerance or n reaches the phase's bound.
#pragma once

#include "study/study_phase.h"

inline constexpr double tolerance = 1e-8;
inline constexpr const char* row_format = "%.0f\t%.8f\t%.8f\t\n";
inline constexpr const char* closing_line =
    "------------------------------------------- [ Done ]\n";

// y at the end of the interval after n steps of size interval_length / n
// from the start point. x advances by repeated addition of h.
double solution_at_end(step_function method, double n);

// Runs one phase: banner, table, closing line, saved message. If the table
// cannot be created, written or closed, reports that on standard error,
// removes what was written of it and returns false without the closing
// texts; returns true once the table is complete and closed.
[[nodiscard]] bool run_phase(const study_phase& phase, double reference);

// Runs every phase in order against the reference value and stops at the
// first phase whose table fails. Returns the process exit status: success
// exactly when every table was completely written.
int run_study();
