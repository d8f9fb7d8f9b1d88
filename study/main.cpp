// Entry point of the convergence study. Run without arguments it does the
// whole study; it answers --help and --version and refuses anything else
// before it writes a byte, so that a mistyped option cannot replace the
// tables in the current folder.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "study/study.h"
#include "study/table_file.h"

#if !defined(STUDY_VERSION)
#error "the build defines STUDY_VERSION, the project's version"
#endif

namespace {

constexpr int usage_status = 2;

constexpr const char* usage_text =
    "Usage: convergence_study [OPTION]\n"
    "Runs a convergence study of two integrators, classical fourth-order\n"
    "Runge-Kutta (RK4) and Heun's method, on y' = 4 e^(0.8 x) - 0.5 y,\n"
    "y(0) = 2: for n = 1, 2, 3, ... equal steps over 0 <= x <= 4 it computes\n"
    "y(4) and its error against the exact value, until the error is below\n"
    "1e-8 or n reaches 1000 (RK4) or 10000 (Heun).\n"
    "\n"
    "Writes the tables RK4.txt and HEUN.txt to the current folder, replacing\n"
    "any files of those names; each row holds n, y(4) and its absolute\n"
    "error, separated by tabs.\n"
    "\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status: 0 when both tables are written, 1 when a table cannot be\n"
    "written (the message names it; the earlier table stays as it was), 2\n"
    "for a wrong command line.\n";

// Writes an answer to an option; a console that cannot take it fails the
// command, as the answer was all it had to do.
int answer(const char* text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    (void)std::fprintf(stderr, "%s: cannot write to standard output: %s\n",
                       program_name, std::strerror(errno));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

// The first option decides, as with GNU's programs.
int answer_arguments(std::string_view argument) {
  if (argument == "--help" || argument == "-h") {
    return answer(usage_text);
  }
  if (argument == "--version") {
    return answer("convergence_study " STUDY_VERSION "\n");
  }
  // Control characters are shown as \xNN, so that the message stays one
  // line whatever the argument holds.
  (void)std::fprintf(stderr, "%s: unexpected argument '", program_name);
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      (void)std::fprintf(stderr, "\\x%02x", static_cast<unsigned>(byte));
    } else {
      (void)std::fputc(c, stderr);
    }
  }
  (void)std::fputs("' (try --help)\n", stderr);
  return usage_status;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    return answer_arguments(argv[1]);
  }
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
