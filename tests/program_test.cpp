// The built program, run for real in a fresh folder: the whole study, and
// the ways a result table or the console can fail under it.
#include <fcntl.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

const std::string rk4_console =
    "\nNow calculating for RK4 method. Please wait...\n"
    "------------------------------------------- [ Done ]\n"
    "\t The result is saved in RK4.txt.";
const std::string heun_console =
    "\n\nNow calculating for HEUN method. Please wait...\n"
    "------------------------------------------- [ Done ]\n"
    "\t The result is saved in HEUN.txt.";

enum class console_kind { file, closed, abandoned_pipe, full_device };

struct run_options {
  console_kind console = console_kind::file;
  rlim_t file_size_limit = RLIM_INFINITY;
  std::vector<std::string> arguments;
  // A command that starts the study as its child (unshare), if any.
  std::vector<std::string> launcher;
};

struct run_result {
  int exit_status = -1;
  std::string console;
  std::string errors;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

struct started_run {
  pid_t pid = -1;   // the process started: the study, or its launcher
  pid_t study = -1; // the study itself
  fs::path console_file;
  fs::path error_file;
};

// A moment in a run: the table being written and how much of it the
// temporary file must hold (0: it exists; the rows reach it in buffers of
// a few KiB). The Heun table is created only after RK4.txt is in place.
struct progress {
  const char* table;
  std::intmax_t bytes;
};

class Program : public TempFolder {
protected:
  // Starts the study in the test folder. Console and error output go to
  // files beside that folder, not into it; `tag` keeps those of runs that
  // overlap apart.
  started_run start(const run_options& options = {},
                    const std::string& tag = "") {
    started_run run{-1, -1, folder.string() + tag + ".out",
                    folder.string() + tag + ".err"};
    int pipe_ends[2] = {-1, -1};
    if (options.console == console_kind::abandoned_pipe) {
      EXPECT_EQ(pipe(pipe_ends), 0);
      close(pipe_ends[0]); // the reader is gone before the first write
    }
    std::vector<std::string> argv_text = options.launcher;
    argv_text.emplace_back(STUDY_PROGRAM);
    argv_text.insert(argv_text.end(), options.arguments.begin(),
                     options.arguments.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    run.pid = fork();
    if (run.pid == 0) {
      // Only async-signal-safe calls from here to exec.
      if (chdir(folder.c_str()) != 0) {
        _exit(126);
      }
      const int err =
          open(run.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      switch (options.console) {
      case console_kind::file:
        dup2(open(run.console_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
             STDOUT_FILENO);
        break;
      case console_kind::closed:
        close(STDOUT_FILENO);
        break;
      case console_kind::abandoned_pipe:
        dup2(pipe_ends[1], STDOUT_FILENO);
        break;
      case console_kind::full_device:
        dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        break;
      }
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pipe_ends[1] != -1) {
      close(pipe_ends[1]);
    }
    run.study = options.launcher.empty() ? run.pid : child_of(run);
    return run;
  }

  // Waits for a started run; `status` gets the raw wait status.
  static run_result finish(const started_run& run, int* status = nullptr) {
    run_result result;
    int wait_status = 0;
    EXPECT_EQ(waitpid(run.pid, &wait_status, 0), run.pid);
    if (status != nullptr) {
      *status = wait_status;
    } else {
      EXPECT_TRUE(WIFEXITED(wait_status))
          << "ended by signal " << WTERMSIG(wait_status);
    }
    result.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.console = read_outside(run.console_file);
    result.errors = read_outside(run.error_file);
    return result;
  }

  run_result run(const run_options& options = {}) {
    return finish(start(options));
  }

  static std::string read_outside(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    std::error_code ignored;
    fs::remove(file, ignored);
    return text;
  }

  void expect_complete_tables() {
    const std::vector<std::string> rk4 = lines_of(read("RK4.txt"));
    const std::vector<std::string> heun = lines_of(read("HEUN.txt"));
    ASSERT_EQ(rk4.size(), 226U);
    ASSERT_EQ(heun.size(), 9999U);
    EXPECT_EQ(rk4.front(), "1\t89.83625346\t14.49729085\t");
    EXPECT_EQ(rk4[1], "2\t76.76966471\t1.43070210\t");
    EXPECT_EQ(rk4[224], "225\t75.33896262\t0.00000001\t");
    EXPECT_EQ(rk4.back(), "226\t75.33896262\t0.00000001\t");
    EXPECT_EQ(heun.front(), "1\t190.26024158\t114.92127897\t");
    EXPECT_EQ(heun[999], "1000\t75.33907582\t0.00011321\t");
    EXPECT_EQ(heun.back(), "9999\t75.33896374\t0.00000113\t");
    for (const auto* table : {&rk4, &heun}) {
      for (std::size_t row = 0; row < table->size(); ++row) {
        const std::string& line = (*table)[row];
        ASSERT_EQ(line.substr(0, line.find('\t')), std::to_string(row + 1));
        ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
        ASSERT_EQ(line.back(), '\t') << line;
      }
    }
  }

  // The tables of a complete run: those the ctest fixture made in
  // STUDY_TABLES, or, where it did not run, made once in this test's folder.
  const std::string& complete(const std::string& table) {
    static std::map<std::string, std::string> tables;
    if (tables.empty()) {
      const fs::path made = STUDY_TABLES;
      const bool fixture_ran = fs::is_regular_file(made / "RK4.txt") &&
                               fs::is_regular_file(made / "HEUN.txt");
      if (!fixture_ran) {
        EXPECT_EQ(run().exit_status, 0);
        expect_complete_tables();
      }
      for (const char* name : {"RK4.txt", "HEUN.txt"}) {
        const fs::path file = fixture_ran ? made / name : path(name);
        std::ifstream in(file, std::ios::binary);
        tables[name].assign(std::istreambuf_iterator<char>(in), {});
        if (!fixture_ran) {
          fs::remove(file);
        }
      }
    }
    return tables.at(table);
  }

  static std::string older(const std::string& table) {
    return "an older, complete " + table + "\n";
  }

  void write_older_tables() {
    (void)complete("RK4.txt"); // made before the older tables take its place
    for (const char* table : {"RK4.txt", "HEUN.txt"}) {
      write(table, older(table));
    }
  }

  // A table is the older one or the new complete one, never anything else.
  void expect_older_or_complete(const std::string& table) {
    const std::string now = read(table);
    EXPECT_TRUE(now == older(table) || now == complete(table))
        << table << " holds " << now.size() << " bytes of neither";
  }

  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether the run has ended, without collecting its status.
  static bool has_ended(const started_run& run) {
    siginfo_t ended{};
    return waitid(P_PID, static_cast<id_t>(run.pid), &ended,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid == run.pid;
  }

  // The one child of a launcher, once it has started it; -1 if the
  // launcher ended first.
  static pid_t child_of(const started_run& run) {
    const std::string children = "/proc/" + std::to_string(run.pid) + "/task/" +
                                 std::to_string(run.pid) + "/children";
    while (!has_ended(run)) {
      std::ifstream in(children);
      pid_t child = -1;
      if (in >> child) {
        return child;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return -1;
  }

  // Whether `study` is stopped: for the test's own child as waitid sees it,
  // for a grandchild as /proc does.
  static bool is_stopped(const started_run& run) {
    if (run.study == run.pid) {
      siginfo_t state{};
      return waitid(P_PID, static_cast<id_t>(run.pid), &state,
                    WSTOPPED | WEXITED | WNOWAIT) == 0 &&
             state.si_code == CLD_STOPPED;
    }
    const std::string stat_file =
        "/proc/" + std::to_string(run.study) + "/stat";
    for (;;) {
      std::ifstream in(stat_file);
      std::string line;
      if (!std::getline(in, line)) {
        return false; // gone
      }
      // "PID (NAME) STATE ...": the state follows the last parenthesis.
      const std::size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() &&
          line[close + 2] == 'T') {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // Waits, polling without a pause, until `reached` holds, then stops the
  // study there (SIGSTOP) and checks that it is stopped, alive and still at
  // that moment; false if the run ended first. Aims at a moment of the
  // study's progress, not of the clock, so that every moment is reached on
  // a fast machine and a slow one alike, and a signal sent now lands there.
  static bool hold_at(const started_run& run,
                      const std::function<bool()>& reached,
                      const std::function<bool()>& passed) {
    while (!reached()) {
      if (has_ended(run) || passed()) {
        return false;
      }
      // Far shorter than the shortest moment (a few milliseconds), and it
      // leaves the processor to the study and to the tests beside this one.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (run.study <= 0 || kill(run.study, SIGSTOP) != 0 || !is_stopped(run)) {
      return false;
    }
    return reached();
  }

  // Starts runs over the older tables until one is held at `moment` (see
  // hold_at). A moment of the RK4 phase lasts a few milliseconds, which a
  // busy machine can let pass between two looks: a run that got past its
  // moment unseen is killed, its leftovers removed, and another started.
  // None held after 50 runs means the program never reaches the moment.
  std::optional<started_run> start_held_at(const progress& moment,
                                           const run_options& options = {}) {
    const bool in_rk4 = std::string(moment.table) == "RK4.txt";
    for (int attempt = 0; attempt < 50; ++attempt) {
      write_older_tables();
      const started_run run = start(options);
      if (hold_at(
              run,
              [&] { return temporary_size(run, moment.table) >= moment.bytes; },
              [&] { return in_rk4 && temporary_size(run, "HEUN.txt") >= 0; })) {
        return run;
      }
      (void)kill(run.study, SIGKILL);
      (void)kill(run.pid, SIGKILL);
      int ignored = 0;
      (void)finish(run, &ignored);
      for (const std::string& name : entries()) {
        if (name.find(".incomplete-") != std::string::npos) {
          fs::remove(path(name));
        }
      }
    }
    return std::nullopt;
  }

  // Sends `signal_number` to a held study and lets it go on.
  static void release_with(const started_run& run, int signal_number) {
    EXPECT_EQ(kill(run.study, signal_number), 0);
    EXPECT_EQ(kill(run.study, SIGCONT), 0);
  }

  // The size of the temporary file the run writes `table` into, or -1
  // while there is none. On Linux it is found among the study's open files:
  // one named TABLE.incomplete-* in the folder, or one without a name there,
  // whose table follows from the phase, since the Heun table's is made only
  // once RK4.txt is the new table. Elsewhere it is found by its name.
  [[nodiscard]] std::intmax_t temporary_size(const started_run& run,
                                             const std::string& table) {
#if defined(__linux__)
    const auto rk4_done = [&] {
      std::error_code missing;
      return fs::file_size(path("RK4.txt"), missing) ==
             complete("RK4.txt").size();
    };
    const bool rk4_done_before = rk4_done();
    const open_temporary file = open_temporary_file(run.study);
    const bool rk4_done_after = rk4_done();
    if (file.size < 0) {
      return -1;
    }
    if (!file.table.empty()) {
      return file.table == table ? file.size : -1;
    }
    const bool is_heun_phase = rk4_done_before && rk4_done_after;
    const bool is_rk4_phase = !rk4_done_before && !rk4_done_after;
    return (table == "HEUN.txt" && is_heun_phase) ||
                   (table == "RK4.txt" && is_rk4_phase)
               ? file.size
               : -1;
#else
    (void)run;
    const std::string prefix = table + ".incomplete-";
    std::error_code missing;
    for (const std::string& name : entries()) {
      if (name.rfind(prefix, 0) == 0) {
        const auto size = fs::file_size(path(name), missing);
        return missing ? -1 : static_cast<std::intmax_t>(size);
      }
    }
    return -1;
#endif
  }

#if defined(__linux__)
  struct open_temporary {
    std::string table; // whose it is, where it has a name already
    std::intmax_t size = -1;
  };

  // The temporary file in the test folder that `pid` holds open: one
  // without a name (/proc shows "FOLDER/#INODE (deleted)") or one named
  // TABLE.incomplete-*; size -1 where there is none.
  [[nodiscard]] open_temporary open_temporary_file(pid_t pid) const {
    const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    const std::string inside = folder.string() + "/";
    std::error_code gone;
    for (fs::directory_iterator entry(descriptors, gone), end;
         !gone && entry != end; entry.increment(gone)) {
      const std::string target = fs::read_symlink(entry->path(), gone).string();
      if (gone || target.rfind(inside, 0) != 0) {
        gone.clear();
        continue;
      }
      const std::string name = target.substr(inside.size());
      const std::size_t marker = name.find(".incomplete-");
      if (name.rfind('#', 0) != 0 && marker == std::string::npos) {
        continue;
      }
      struct stat status {};
      if (stat(entry->path().c_str(), &status) != 0) {
        return {};
      }
      return {marker == std::string::npos ? "" : name.substr(0, marker),
              static_cast<std::intmax_t>(status.st_size)};
    }
    return {};
  }
#endif
};

const std::vector<std::string> both_tables{"HEUN.txt", "RK4.txt"};

// A run over the tables of an earlier one replaces them with the same
// bytes.
TEST_F(Program, WholeRunPrintsTheConsoleSequenceAndWritesBothTables) {
  write_older_tables();
  const run_result result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.console, rk4_console + heun_console);
  EXPECT_EQ(result.errors, "");
  expect_complete_tables();
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), complete("HEUN.txt"));
  EXPECT_EQ(entries(), both_tables);
}

// A lone "--" ends the options and leaves none: the study runs.
TEST_F(Program, EndOfOptionsAloneRunsTheStudy) {
  const run_result result = run({.arguments = {"--"}, .launcher = {}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.console, rk4_console + heun_console);
  EXPECT_EQ(result.errors, "");
  expect_complete_tables();
}

struct arguments_case {
  const char* name;
  std::vector<std::string> arguments;
  int exit_status;
  std::string console; // the start of it, for the help text
  std::string errors;
};

void PrintTo(const arguments_case& c, std::ostream* out) { *out << c.name; }

class CommandLine : public Program,
                    public testing::WithParamInterface<arguments_case> {};

// Any argument is answered or refused before the study starts: the older
// tables stay, and nothing else appears.
TEST_P(CommandLine, AnswersOrRefusesWithoutWritingAnything) {
  const arguments_case& c = GetParam();
  write_older_tables();
  const run_result result = run({.arguments = c.arguments, .launcher = {}});
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(result.console.substr(0, c.console.size()), c.console);
  EXPECT_EQ(result.console.empty(), c.console.empty());
  EXPECT_EQ(result.errors, c.errors);
  EXPECT_EQ(read("RK4.txt"), older("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), older("HEUN.txt"));
  EXPECT_EQ(entries(), both_tables);
}

const std::string usage_start =
    "Usage: convergence_study [OPTION]\nRun the convergence study";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    testing::Values(
        arguments_case{"help", {"--help"}, 0, usage_start, ""},
        arguments_case{"short_help", {"-h"}, 0, usage_start, ""},
        arguments_case{
            "help_first_decides", {"--help", "--bogus"}, 0, usage_start, ""},
        arguments_case{"version",
                       {"--version"},
                       0,
                       "convergence_study " STUDY_VERSION "\n",
                       ""},
        // Wherever they stand, as with GNU's programs; not after "--".
        arguments_case{
            "help_after_an_argument", {"x", "-h"}, 0, usage_start, ""},
        arguments_case{"version_after_an_unknown_option",
                       {"--ignored", "--version", "--help"},
                       0,
                       "convergence_study " STUDY_VERSION "\n",
                       ""},
        arguments_case{"unknown_option",
                       {"--ignored"},
                       2,
                       "",
                       "convergence_study: unexpected argument '--ignored' "
                       "(try --help)\n"},
        arguments_case{"help_after_the_end_of_options",
                       {"--", "--help"},
                       2,
                       "",
                       "convergence_study: unexpected argument '--help' "
                       "(try --help)\n"},
        arguments_case{"argument_before_the_end_of_options",
                       {"x", "--"},
                       2,
                       "",
                       "convergence_study: unexpected argument 'x' "
                       "(try --help)\n"},
        arguments_case{"a_second_end_of_options",
                       {"--", "--"},
                       2,
                       "",
                       "convergence_study: unexpected argument '--' "
                       "(try --help)\n"},
        arguments_case{"table_name",
                       {"RK4.txt"},
                       2,
                       "",
                       "convergence_study: unexpected argument 'RK4.txt' "
                       "(try --help)\n"},
        arguments_case{"empty",
                       {""},
                       2,
                       "",
                       "convergence_study: unexpected argument '' "
                       "(try --help)\n"},
        arguments_case{"line_break",
                       {"a\nb\tc"},
                       2,
                       "",
                       "convergence_study: unexpected argument 'a\\x0ab\\x09c' "
                       "(try --help)\n"},
        // C1 controls in UTF-8 (U+009B is CSI to some terminals), DEL, and
        // bytes that are not UTF-8 (a lone byte, a cut sequence, a
        // surrogate) are shown as their bytes; other text stays as it is.
        arguments_case{"c1_and_del",
                       {"\xc2\x9b"
                        "31m\x7f\xc2\x80"},
                       2,
                       "",
                       "convergence_study: unexpected argument "
                       "'\\xc2\\x9b31m\\x7f\\xc2\\x80' (try --help)\n"},
        arguments_case{"not_utf8",
                       {"\xff-\xe2\x82-\xed\xa0\x80"},
                       2,
                       "",
                       "convergence_study: unexpected argument "
                       "'\\xff-\\xe2\\x82-\\xed\\xa0\\x80' (try --help)\n"},
        arguments_case{"utf8_text",
                       {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80"},
                       2,
                       "",
                       "convergence_study: unexpected argument "
                       "'caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80' "
                       "(try --help)\n"}),
    [](const testing::TestParamInfo<arguments_case>& info) {
      return std::string(info.param.name);
    });

struct console_case {
  const char* name;
  console_kind console;
};

void PrintTo(const console_case& c, std::ostream* out) { *out << c.name; }

class BrokenConsole : public Program,
                      public testing::WithParamInterface<console_case> {};

// The console is progress text only: losing it costs no table and does not
// change the exit status. A closed standard output must also not let the
// console text leak into a table that took its descriptor.
TEST_P(BrokenConsole, StudyStillCompletes) {
  run_options options;
  options.console = GetParam().console;
  const run_result result = run(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.errors, "");
  expect_complete_tables();
}

const std::vector<console_case> console_cases {
  {"closed", console_kind::closed},
      {"reader_gone", console_kind::abandoned_pipe},
#if defined(__linux__)
      {"full", console_kind::full_device},
#endif
};

INSTANTIATE_TEST_SUITE_P(Console, BrokenConsole,
                         testing::ValuesIn(console_cases),
                         [](const testing::TestParamInfo<console_case>& info) {
                           return std::string(info.param.name);
                         });

struct fault_case {
  const char* name;
  const char* directory_in_the_way; // or nullptr
  rlim_t file_size_limit;
  const char* message;
  bool rk4_complete;
  std::string console;
};

void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

class BrokenTable : public Program,
                    public testing::WithParamInterface<fault_case> {};

// A table that cannot be finished stops the study with one line naming the
// file and the reason, exit status 1 and no "saved" message for it. The
// older table stays as it was, a table finished before stays, and no
// temporary file is left behind.
TEST_P(BrokenTable, StopsWithMessageAndKeepsTheOlderTable) {
  const fault_case& c = GetParam();
  write_older_tables();
  if (c.directory_in_the_way != nullptr) {
    fs::remove(path(c.directory_in_the_way));
    fs::create_directory(path(c.directory_in_the_way));
  }
  run_options options;
  options.file_size_limit = c.file_size_limit;
  const run_result result = run(options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, std::string(c.message) + "\n");
  EXPECT_EQ(result.console, c.console);
  EXPECT_EQ(entries(), both_tables);
  for (const char* table : {"RK4.txt", "HEUN.txt"}) {
    if (fs::is_directory(path(table))) {
      EXPECT_STREQ(table, c.directory_in_the_way);
    } else if (c.rk4_complete && std::string(table) == "RK4.txt") {
      EXPECT_EQ(read(table), complete(table));
    } else {
      EXPECT_EQ(read(table), older(table));
    }
  }
}

const std::string rk4_banner =
    "\nNow calculating for RK4 method. Please wait...\n";
const std::string heun_banner =
    "\n\nNow calculating for HEUN method. Please wait...\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenTable,
    testing::Values(
        fault_case{"directory_in_the_way", "RK4.txt", RLIM_INFINITY,
                   "convergence_study: cannot create RK4.txt: Is a directory",
                   false, rk4_banner},
        fault_case{"heun_directory_in_the_way", "HEUN.txt", RLIM_INFINITY,
                   "convergence_study: cannot create HEUN.txt: Is a directory",
                   true, rk4_console + heun_banner},
        fault_case{"file_size_limit", nullptr, rlim_t{64} * 1024,
                   "convergence_study: cannot write HEUN.txt: File too large",
                   true, rk4_console + heun_banner}),
    [](const testing::TestParamInfo<fault_case>& info) {
      return std::string(info.param.name);
    });

// A study whose folder has been deleted under it says so, not the reason
// the system gives for the failed create.
TEST_F(Program, DeletedFolderIsNamedAsTheReason) {
  run_options options;
  // The shell makes a folder, goes into it, deletes it and becomes the
  // study.
  options.launcher = {"/bin/sh", "-c",
                      "mkdir gone && cd gone && rmdir ../gone && exec \"$0\""};
  const run_result result = run(options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, "convergence_study: cannot create RK4.txt: the "
                           "current folder has been deleted\n");
  EXPECT_EQ(result.console, rk4_banner);
  EXPECT_TRUE(entries().empty());
}

// Whatever stands at a table's name is replaced as a whole by the new table
// and never written through or opened.
TEST_F(Program, ReplacesLinkFifoAndReadOnlyFileWithoutTouchingThem) {
  (void)complete("RK4.txt");
  const fs::path link_target = folder.string() + ".target";
  std::ofstream(link_target) << "the link's target\n";
  fs::create_symlink(link_target, path("HEUN.txt"));
  ASSERT_EQ(mkfifo(path("RK4.txt").c_str(), 0600), 0);
  write("readonly.txt", "x");

  const run_result result = run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.console, rk4_console + heun_console);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("HEUN.txt"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("RK4.txt"))));
  EXPECT_EQ(read("HEUN.txt"), complete("HEUN.txt"));
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  std::ifstream target_in(link_target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target_in), {}),
            "the link's target\n");
  fs::remove(link_target);

  // A table the user may not write, in a folder the user may write.
  fs::permissions(path("RK4.txt"), fs::perms::owner_read);
  ASSERT_EQ(run().exit_status, 0);
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"HEUN.txt", "RK4.txt", "readonly.txt"}));
}

// Two runs in one folder each write their own temporary files; neither
// sees the other's rows, and the tables are never partial in between.
TEST_F(Program, OverlappingRunsNeverShowAPartialTable) {
  write_older_tables();
  const started_run first = start({}, ".first");
  const started_run second = start({}, ".second");
  int looks = 0;
  while (!has_ended(second) && looks < 100000) {
    expect_older_or_complete("RK4.txt");
    expect_older_or_complete("HEUN.txt");
    ++looks;
  }
  for (const started_run& run : {first, second}) {
    const run_result result = finish(run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.console, rk4_console + heun_console);
  }
  EXPECT_GT(looks, 0);
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), complete("HEUN.txt"));
  EXPECT_EQ(entries(), both_tables);
}

struct interruption_case {
  const char* name;
  int signal_number;
  progress moment; // when the signal is sent
};

void PrintTo(const interruption_case& c, std::ostream* out) { *out << c.name; }

class Interrupted : public Program,
                    public testing::WithParamInterface<interruption_case> {};

// However a run ends, each table is the older one or the new complete one:
// the table being written when the signal came is the older one, a table
// finished before it the new one. A signal the study can catch also
// removes its temporary file and then ends the process by that same
// signal; one it cannot catch leaves the temporary file of the table being
// written, named after it and marked incomplete.
TEST_P(Interrupted, TablesAreOlderOrCompleteNeverPartial) {
  const interruption_case& c = GetParam();
  const std::string table = c.moment.table;
  const std::optional<started_run> held = start_held_at(c.moment);
  ASSERT_TRUE(held) << "no run was ever held with " << table << " at "
                    << c.moment.bytes << " bytes";
  const started_run& run = *held;
  release_with(run, c.signal_number);
  int status = 0;
  const run_result result = finish(run, &status);
  ASSERT_TRUE(WIFSIGNALED(status))
      << "the run did not end by the signal: exit status "
      << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.signal_number);
  const bool in_heun = table == "HEUN.txt";
  EXPECT_EQ(read("RK4.txt"), in_heun ? complete("RK4.txt") : older("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), older("HEUN.txt"));
  EXPECT_EQ(result.console, in_heun ? rk4_console + heun_banner : rk4_banner);
  // A kill leaves nothing where the table had no name yet; elsewhere its
  // temporary file, which a later run does not mind.
  std::vector<std::string> left = entries();
  if (c.signal_number == SIGKILL && !has_unnamed_files()) {
    ASSERT_EQ(left.size(), 3U);
    const auto temporary = std::find_if(left.begin(), left.end(), [&](auto& n) {
      return n.rfind(table + ".incomplete-", 0) == 0;
    });
    ASSERT_NE(temporary, left.end());
    left.erase(temporary);
  }
  EXPECT_EQ(left, both_tables);
}

constexpr progress rk4_created{"RK4.txt", 0};
constexpr progress rk4_written{"RK4.txt", 1};
constexpr progress heun_created{"HEUN.txt", 0};
constexpr progress heun_written_64k{"HEUN.txt", std::intmax_t{64} * 1024};
constexpr progress heun_written_256k{"HEUN.txt", std::intmax_t{256} * 1024};

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    testing::Values(
        interruption_case{"term_rk4_created", SIGTERM, rk4_created},
        interruption_case{"term_rk4_written", SIGTERM, rk4_written},
        interruption_case{"term_heun_created", SIGTERM, heun_created},
        interruption_case{"term_heun_64k", SIGTERM, heun_written_64k},
        interruption_case{"term_heun_256k", SIGTERM, heun_written_256k},
        interruption_case{"int_heun_64k", SIGINT, heun_written_64k},
        interruption_case{"hup_heun_64k", SIGHUP, heun_written_64k},
        interruption_case{"kill_rk4_written", SIGKILL, rk4_written},
        interruption_case{"kill_heun_created", SIGKILL, heun_created},
        interruption_case{"kill_heun_256k", SIGKILL, heun_written_256k}),
    [](const testing::TestParamInfo<interruption_case>& info) {
      return std::string(info.param.name);
    });

// A run started with SIGHUP ignored (nohup) keeps ignoring it.
TEST_F(Program, IgnoredHangupStaysIgnored) {
  (void)complete("RK4.txt");
  const auto previous = std::signal(SIGHUP, SIG_IGN);
  const std::optional<started_run> held = start_held_at(heun_written_64k);
  (void)std::signal(SIGHUP, previous);
  ASSERT_TRUE(held) << "no run was ever held with HEUN.txt at 64 KiB";
  release_with(*held, SIGHUP);
  const run_result result = finish(*held);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read("HEUN.txt"), complete("HEUN.txt"));
}

#if defined(__linux__)
// As the init of a PID namespace (a container's PID 1), where the kernel
// drops a signal whose action is the default, a termination signal still
// ends the study, after the same cleanup, with the status a shell reports
// for it (128 + N). unshare starts it so and passes that status on.
class PidNamespace : public Program {
protected:
  void SetUp() override {
    Program::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "a PID namespace needs root";
    }
    for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
      if (access(candidate, X_OK) == 0) {
        unshare = candidate;
      }
    }
    if (unshare.empty() ||
        std::system((unshare + " --pid --fork true").c_str()) != 0) {
      GTEST_SKIP() << "no PID namespace can be made here";
    }
  }
  std::string unshare;
};

// Temporary files that earlier runs left when killed, in a container where
// every run is PID 1, never stand in a later run's way, and are left alone.
TEST_F(PidNamespace, StaleTemporaryFilesOfEarlierRunsDoNotStopARun) {
  std::vector<std::string> stale;
  for (int run = 0; run < 100; ++run) {
    for (const char* table : {"RK4.txt", "HEUN.txt"}) {
      stale.push_back(std::string(table) + ".incomplete-" +
                      (run == 0 ? "1" : "1-" + std::to_string(run)));
      write(stale.back(), "left by a killed run");
    }
  }
  run_options options;
  options.launcher = {unshare, "--pid", "--fork"};
  const run_result result = run(options);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), complete("HEUN.txt"));
  std::vector<std::string> expected = stale;
  expected.insert(expected.end(), both_tables.begin(), both_tables.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  for (const std::string& name : stale) {
    ASSERT_EQ(read(name), "left by a killed run") << name;
  }
}

class AsPidOne : public PidNamespace,
                 public testing::WithParamInterface<int> {};

TEST_P(AsPidOne, TerminationSignalEndsTheStudyWithItsShellStatus) {
  const int signal_number = GetParam();
  run_options options;
  options.launcher = {unshare, "--pid", "--fork"};
  const std::optional<started_run> held =
      start_held_at(heun_written_64k, options);
  ASSERT_TRUE(held) << "no run was ever held with HEUN.txt at 64 KiB";
  std::ifstream status_file("/proc/" + std::to_string(held->study) + "/status");
  std::string line;
  bool is_init = false;
  while (std::getline(status_file, line)) {
    // "NSpid: HOST_PID NAMESPACE_PID"
    if (line.rfind("NSpid:", 0) == 0) {
      is_init = line.size() > 2 && line.substr(line.size() - 2) == "\t1";
    }
  }
  ASSERT_TRUE(is_init) << "the study is not PID 1 of its namespace";
  release_with(*held, signal_number);
  const run_result result = finish(*held);
  EXPECT_EQ(result.exit_status, 128 + signal_number);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.console, rk4_console + heun_banner);
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), older("HEUN.txt"));
  EXPECT_EQ(entries(), both_tables);
}

INSTANTIATE_TEST_SUITE_P(Signals, AsPidOne,
                         testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(strsignal(info.param));
                         });
#endif

#if defined(__linux__)
// Real file systems that refuse the tables: a small one that fills up, and
// one mounted read-only. Mounting needs root; elsewhere these are skipped.
class SmallFileSystem : public Program {
protected:
  void mount_here(const std::string& size) {
    if (mount("study-test", folder.c_str(), "tmpfs", 0,
              ("size=" + size).c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) {
      EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0);
    }
    Program::TearDown();
  }
  bool mounted = false;
};

TEST_F(SmallFileSystem, FullDiskKeepsTheOlderTable) {
  (void)complete("RK4.txt");
  mount_here("400k");
  write("RK4.txt", older("RK4.txt"));
  // Leaves room for the new RK4 table, not for the new Heun table.
  std::string older_heun;
  while (older_heun.size() < 250000) {
    older_heun += older("HEUN.txt");
  }
  write("HEUN.txt", older_heun);
  const run_result result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, "convergence_study: cannot write HEUN.txt: No "
                           "space left on device\n");
  EXPECT_EQ(result.console, rk4_console + heun_banner);
  EXPECT_EQ(read("RK4.txt"), complete("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), older_heun);
  EXPECT_EQ(entries(), both_tables);
}

TEST_F(SmallFileSystem, ReadOnlyFolderFailsWithOneLine) {
  (void)complete("RK4.txt");
  mount_here("1m");
  write_older_tables();
  ASSERT_EQ(
      mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
      0);
  const run_result result = run();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors,
            "convergence_study: cannot create RK4.txt: Read-only file "
            "system\n");
  EXPECT_EQ(result.console,
            "\nNow calculating for RK4 method. Please wait...\n");
  EXPECT_EQ(read("RK4.txt"), older("RK4.txt"));
  EXPECT_EQ(read("HEUN.txt"), older("HEUN.txt"));
  EXPECT_EQ(entries(), both_tables);
}

#endif

} // namespace
