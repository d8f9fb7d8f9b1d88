// Entry point of the convergence study. Takes no input; arguments are
// ignored.
#include <csignal>

#include "study/study.h"
#include "study/table_file.h"

int main() {
  // A console reader that went away must not end the study, and a file-size
  // limit must end in a reported write error, not a killed process.
#if defined(SIGPIPE)
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
  (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
  discard_table_on_termination_signals();
  return run_study();
}
