// One phase of the convergence study: a step method and the texts and bound
// that go with it. Each method's source file defines its own record.
#pragma once

// Advances the solution by one step of size h from the point (x, y) and
// returns the approximation at x + h.
using step_function = double (*)(double x, double y, double h);

struct study_phase {
  step_function method;
  const char* banner;        // written to the console before the sweep
  const char* file_name;     // result table, relative to the working folder
  double n_limit;            // the sweep runs while the step count is below it
  const char* saved_message; // written to the console last in the phase
};
