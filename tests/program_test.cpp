// The built program, run for real in a fresh folder: the whole study, and
// the ways a result table or the console can fail under it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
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

class Program : public TempFolder {
protected:
  // Starts the study in the test folder and waits for it. Console and error
  // output go to files beside that folder, not into it.
  run_result run(const run_options& options = {}) {
    const fs::path console_file = folder.string() + ".out";
    const fs::path error_file = folder.string() + ".err";
    int pipe_ends[2] = {-1, -1};
    if (options.console == console_kind::abandoned_pipe) {
      EXPECT_EQ(pipe(pipe_ends), 0);
      close(pipe_ends[0]); // the reader is gone before the first write
    }
    std::vector<std::string> argv_text{STUDY_PROGRAM};
    argv_text.insert(argv_text.end(), options.arguments.begin(),
                     options.arguments.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
      // Only async-signal-safe calls from here to exec.
      if (chdir(folder.c_str()) != 0) {
        _exit(126);
      }
      const int err =
          open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      switch (options.console) {
      case console_kind::file:
        dup2(open(console_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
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
    run_result result;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.console = read_outside(console_file);
    result.errors = read_outside(error_file);
    return result;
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
};

TEST_F(Program, WholeRunPrintsTheConsoleSequenceAndWritesBothTables) {
  const run_result result = run({.arguments = {"--ignored", "RK4.txt"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.console, rk4_console + heun_console);
  EXPECT_EQ(result.errors, "");
  expect_complete_tables();
  EXPECT_EQ(read("RK4.txt").back(), '\n');
}

TEST_F(Program, SecondRunReplacesLongerStaleTables) {
  const std::string stale(400000, '9');
  write("RK4.txt", stale);
  write("HEUN.txt", stale);
  ASSERT_EQ(run().exit_status, 0);
  expect_complete_tables();
  const std::string first_rk4 = read("RK4.txt");
  const std::string first_heun = read("HEUN.txt");
  ASSERT_EQ(run().exit_status, 0);
  EXPECT_EQ(read("RK4.txt"), first_rk4);
  EXPECT_EQ(read("HEUN.txt"), first_heun);
}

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

INSTANTIATE_TEST_SUITE_P(
    Console, BrokenConsole,
    testing::Values(console_case{"closed", console_kind::closed},
                    console_case{"reader_gone", console_kind::abandoned_pipe},
                    console_case{"full", console_kind::full_device}),
    [](const testing::TestParamInfo<console_case>& info) {
      return std::string(info.param.name);
    });

struct fault_case {
  const char* name;
  std::function<void(const fs::path& folder)> prepare;
  rlim_t file_size_limit;
  const char* message;
  bool rk4_complete;
  std::string console;
};

void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

class BrokenTable : public Program,
                    public testing::WithParamInterface<fault_case> {};

// A table that cannot be finished stops the study with one line naming the
// file and the reason, exit status 1, no "saved" message for it, and no
// partial table left behind; a table finished before stays.
TEST_P(BrokenTable, StopsWithMessageAndLeavesNoPartialTable) {
  const fault_case& c = GetParam();
  c.prepare(folder);
  run_options options;
  options.file_size_limit = c.file_size_limit;
  const run_result result = run(options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.errors, std::string(c.message) + "\n");
  EXPECT_EQ(result.console, c.console);
  if (c.rk4_complete) {
    EXPECT_EQ(lines_of(read("RK4.txt")).size(), 226U);
  }
  const fs::file_status heun = fs::symlink_status(path("HEUN.txt"));
  EXPECT_FALSE(fs::exists(heun) && !fs::is_directory(heun))
      << "a HEUN.txt was left behind";
}

const std::string heun_banner =
    "\n\nNow calculating for HEUN method. Please wait...\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenTable,
    testing::Values(
        fault_case{
            "directory_in_the_way",
            [](const fs::path& f) { fs::create_directory(f / "RK4.txt"); },
            RLIM_INFINITY,
            "convergence_study: cannot create RK4.txt: Is a directory", false,
            "\nNow calculating for RK4 method. Please wait...\n"},
        fault_case{
            "heun_directory_in_the_way",
            [](const fs::path& f) { fs::create_directory(f / "HEUN.txt"); },
            RLIM_INFINITY,
            "convergence_study: cannot create HEUN.txt: Is a directory", true,
            rk4_console + heun_banner},
        fault_case{"full_disk",
                   [](const fs::path& f) {
                     fs::create_symlink("/dev/full", f / "HEUN.txt");
                   },
                   RLIM_INFINITY,
                   "convergence_study: cannot write HEUN.txt: No space left "
                   "on device",
                   true, rk4_console + heun_banner},
        fault_case{"file_size_limit", [](const fs::path&) {}, rlim_t{64} * 1024,
                   "convergence_study: cannot write HEUN.txt: File too large",
                   true, rk4_console + heun_banner}),
    [](const testing::TestParamInfo<fault_case>& info) {
      return std::string(info.param.name);
    });

} // namespace
