// Entry point of the convergence study. Takes no input; arguments are
// ignored.
#include <csignal>

#include "study/study.h"

int main() {
  // A console reader that went away must not end the study, and a file-size
  // limit must end in a reported write error, not a killed process that
  // leaves a truncated table behind.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  return run_study();
}
