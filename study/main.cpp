// Entry point of the convergence study. Run without arguments (or with a
// lone "--") it does the whole study; it answers --help and --version and
// refuses anything else before it writes a byte, so that a mistyped option
// cannot replace the tables in the current folder.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "study/study.h"
#include "study/table_file.h"

#if !defined(STUDY_VERSION)
#error "the build defines STUDY_VERSION, the project's version"
#endif

namespace {

constexpr int usage_status = 2;

// GNU's form: usage, what it does, the options, the exit statuses (the
// same words as the manual page's and docs/durability.md's), where the
// rest is.
constexpr const char* usage_text =
    "Usage: convergence_study [OPTION]\n"
    "Run the convergence study of RK4 and Heun's method into RK4.txt and "
    "HEUN.txt.\n"
    "\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    "  0      both tables written and in place\n"
    "  1      a table not written, the earlier one left as it was; or written\n"
    "         but its folder not synced; or this help or the version not "
    "shown\n"
    "  2      a wrong command line; no table touched\n"
    "  128+N  ended by signal N as the first process of a PID namespace; the\n"
    "         earlier table left as it was (elsewhere it ends by the signal)\n"
    "\n"
    "Full documentation: man convergence_study\n";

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

// The length of the valid UTF-8 sequence that starts `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const auto continuation = [&](std::size_t i, unsigned low = 0x80,
                                unsigned high = 0xbf) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    // No overlong forms (E0 80-9F) and no surrogates (ED A0-BF).
    const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned high = lead == 0xed ? 0x9f : 0xbf;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // No overlong forms (F0 80-8F) and nothing past U+10FFFF (F4 90-BF).
    const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4
                                                                            : 0;
  }
  return 0;
}

// C0 (U+0000-U+001F), DEL, or C1 (U+0080-U+009F, in UTF-8 C2 80-C2 9F).
bool is_control(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  return lead < 0x20 || lead == 0x7f ||
         (character.size() == 2 && lead == 0xc2 &&
          static_cast<unsigned char>(character[1]) <= 0x9f);
}

// `text` as it may reach a terminal: control characters (C0, DEL and C1,
// which some terminals obey) and bytes that are not valid UTF-8 are shown
// as \xNN of their bytes, so that a message stays one line and sends the
// terminal no command.
std::string escaped(std::string_view text) {
  std::string shown;
  const auto escape = [&](std::string_view bytes) {
    for (const char c : bytes) {
      std::array<char, 5> hex{};
      (void)std::snprintf(hex.data(), hex.size(), "\\x%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
      shown += hex.data();
    }
  };
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      escape(text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view character = text.substr(0, length);
    if (is_control(character)) {
      escape(character);
    } else {
      shown += character;
    }
    text.remove_prefix(length);
  }
  return shown;
}

// --help and --version answer wherever they stand before "--", the first of
// them deciding, as with GNU's programs; otherwise the first argument that
// is not that "--" is refused. Returns the exit status, or nothing where
// the arguments ask for the study itself (a lone "--").
std::optional<int> answer_arguments(int argc, char** argv) {
  const char* refused = nullptr;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && (argument == "--help" || argument == "-h")) {
      return answer(usage_text);
    }
    if (!options_ended && argument == "--version") {
      return answer("convergence_study " STUDY_VERSION "\n");
    }
    if (refused == nullptr) {
      refused = argv[i];
    }
  }
  if (refused == nullptr) {
    return std::nullopt;
  }
  (void)std::fprintf(stderr, "%s: unexpected argument '%s' (try --help)\n",
                     program_name, escaped(refused).c_str());
  return usage_status;
}

} // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answer_arguments(argc, argv)) {
    return *status;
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
