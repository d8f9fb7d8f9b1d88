// The driver against small made-up phases, so that its stop rule, the
// points it hands to a method and the bytes it writes can be seen directly.
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "methods/heun.h"
#include "methods/rk4.h"
#include "study/study.h"
#include "temp_folder.h"

namespace {

struct step_call {
  double x, y, h;
};
std::vector<step_call> calls;

// Returns y + 1 so that each step's input shows what the previous returned.
double recording_step(double x, double y, double h) {
  calls.push_back({x, y, h});
  return y + 1.0;
}

double zero_step(double /*x*/, double /*y*/, double /*h*/) { return 0.0; }

// Rows as a table holds them: written as text, so each line break is CR LF
// on Windows.
std::string table_text(const std::string& rows) {
#if defined(_WIN32)
  std::string text;
  for (const char c : rows) {
    text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return text;
#else
  return rows;
#endif
}

class Driver : public TempFolder {
protected:
  void SetUp() override {
    TempFolder::SetUp();
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    calls.clear();
  }
  void TearDown() override {
    std::filesystem::current_path(previous);
    TempFolder::TearDown();
  }

  // Runs the phase and returns what it wrote to the console.
  static std::string run(const study_phase& phase, double reference,
                         bool expect_success = true) {
    testing::internal::CaptureStdout();
    const bool written = run_phase(phase, reference);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, expect_success);
    return console;
  }

  std::filesystem::path previous;
};

study_phase made_up_phase(step_function method, double n_limit) {
  return {method, "banner\n", "table.txt", n_limit, "\tsaved."};
}

TEST_F(Driver, EachSweepRestartsAndAdvancesXByRepeatedAddition) {
  const double n = 10.0;
  (void)run(made_up_phase(recording_step, n + 1.0), 1e300);
  ASSERT_EQ(calls.size(), 55U); // 1 + 2 + ... + 10
  const std::vector<step_call> last_sweep(calls.end() - 10, calls.end());
  const double h = 4.0 / n;
  double x = 0.0;
  bool differs_from_multiple = false;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(last_sweep[i].x, x) << "step " << i;
    EXPECT_EQ(last_sweep[i].y, 2.0 + i) << "step " << i;
    EXPECT_EQ(last_sweep[i].h, h);
    differs_from_multiple = differs_from_multiple || x != i * h;
    x = x + h;
  }
  // Otherwise this case could not tell the two ways of forming x apart.
  EXPECT_TRUE(differs_from_multiple);
  EXPECT_EQ(calls.front().x, 0.0);
  EXPECT_EQ(calls.front().y, 2.0);
  EXPECT_EQ(calls.front().h, 4.0);
}

TEST_F(Driver, ErrorEqualToToleranceDoesNotStopTheSweep) {
  const std::string console = run(made_up_phase(zero_step, 4.0), tolerance);
  EXPECT_EQ(read("table.txt"), table_text("1\t0.00000000\t0.00000001\t\n"
                                          "2\t0.00000000\t0.00000001\t\n"
                                          "3\t0.00000000\t0.00000001\t\n"));
  const std::string expected_console =
      std::string("banner\n").append(closing_line).append("\tsaved.");
  EXPECT_EQ(console, expected_console);
}

TEST_F(Driver, ErrorBelowToleranceStopsAfterWritingItsRow) {
  const double just_below = std::nextafter(tolerance, 0.0);
  (void)run(made_up_phase(zero_step, 4.0), just_below);
  EXPECT_EQ(read("table.txt"), table_text("1\t0.00000000\t0.00000001\t\n"));
}

// Each phase's own record, with a method that never gets below the
// tolerance: its sweep ends at the record's bound, which the study's own
// RK4 sweep never reaches.
TEST_F(Driver, EachPhaseSweepsUpToTheLastStepCountBelowItsBound) {
  for (const auto& [phase, last_n] :
       {std::pair{rk4_phase, 999}, std::pair{heun_phase, 9999}}) {
    study_phase never_converging = phase;
    never_converging.method = zero_step;
    (void)run(never_converging, 1.0);
    const std::string table = read(phase.file_name);
    const std::string last_row =
        table_text(std::to_string(last_n) + "\t0.00000000\t1.00000000\t\n");
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), last_n);
    EXPECT_TRUE(table.ends_with(last_row)) << phase.file_name;
  }
}

// What the folder holds while the sweep runs, seen from inside a step.
std::vector<std::string> folder_during_sweep;
std::string table_during_sweep;

double observing_step(double /*x*/, double /*y*/, double /*h*/) {
  if (folder_during_sweep.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      folder_during_sweep.push_back(entry.path().filename().string());
    }
    std::sort(folder_during_sweep.begin(), folder_during_sweep.end());
    std::ifstream in("table.txt", std::ios::binary);
    table_during_sweep.assign(std::istreambuf_iterator<char>(in), {});
  }
  return 0.0;
}

// During the sweep the folder shows the older table and, where the system
// cannot write a file without a name (Windows, a file system without them),
// one temporary file named after the table.
TEST_F(Driver, OlderTableStaysInPlaceUntilTheNewOneIsComplete) {
  folder_during_sweep.clear();
  write("table.txt", "older table\n");
  (void)run(made_up_phase(observing_step, 3.0), 1.0);
  EXPECT_EQ(table_during_sweep, "older table\n");
  ASSERT_FALSE(folder_during_sweep.empty());
  EXPECT_EQ(folder_during_sweep.front(), "table.txt");
  if (has_unnamed_files()) {
    EXPECT_EQ(folder_during_sweep.size(), 1U);
  } else {
    ASSERT_EQ(folder_during_sweep.size(), 2U);
    EXPECT_EQ(folder_during_sweep[1].rfind("table.txt.incomplete-", 0), 0U)
        << folder_during_sweep[1];
  }
  EXPECT_EQ(read("table.txt"), table_text("1\t0.00000000\t1.00000000\t\n"
                                          "2\t0.00000000\t1.00000000\t\n"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

// Names that earlier runs left, killed before they could clean up, do not
// stand in the way, and are left alone.
TEST_F(Driver, TemporaryNamesLeftByEarlierRunsAreNotReused) {
  std::vector<std::string> left_behind;
  for (int run = 0; run < 100; ++run) {
    left_behind.push_back("table.txt.incomplete-" + std::to_string(run));
    write(left_behind.back(), "someone else's");
  }
  (void)run(made_up_phase(zero_step, 2.0), 1.0);
  for (const std::string& name : left_behind) {
    ASSERT_EQ(read(name), "someone else's") << name;
  }
  EXPECT_EQ(read("table.txt"), table_text("1\t0.00000000\t1.00000000\t\n"));
}

#if !defined(_WIN32)
// A file-size limit is a real write fault that needs no special device: the
// rows past 200 bytes cannot be written (the captured standard error stays
// below it), so the older table must survive.
TEST_F(Driver, FailedTableKeepsTheOlderOneAndIsNotAnnouncedAsSaved) {
  write("table.txt", "older table\n");
  rlimit previous_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit small_limit{200, previous_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  testing::internal::CaptureStderr();
  const std::string console =
      run(made_up_phase(zero_step, 20.0), 1.0, /*expect_success=*/false);
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  (void)std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(errors, "convergence_study: cannot write table.txt: File too "
                    "large\n");
  EXPECT_EQ(console, "banner\n");
  EXPECT_EQ(read("table.txt"), "older table\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

#endif

TEST_F(Driver, DirectoryInTheWayIsRefusedBeforeTheSweep) {
  std::filesystem::create_directory(path("table.txt"));
  testing::internal::CaptureStderr();
  const std::string console =
      run(made_up_phase(recording_step, 3.0), 1.0, /*expect_success=*/false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "convergence_study: cannot create table.txt: Is a directory\n");
  EXPECT_EQ(console, "banner\n");
  EXPECT_TRUE(calls.empty());
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The whole study, in this process: its console text, and its tables byte
// for byte against those kept in tests/data. The format's 8 decimals hide
// the last bits in which C libraries' exp may differ, so these bytes are the
// same with any of them.
TEST_F(Driver, WholeStudyWritesTheKnownTablesAndConsole) {
  testing::internal::CaptureStdout();
  const int status = run_study();
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, EXIT_SUCCESS);
  EXPECT_EQ(console, "\nNow calculating for RK4 method. Please wait...\n"
                     "------------------------------------------- [ Done ]\n"
                     "\t The result is saved in RK4.txt."
                     "\n\nNow calculating for HEUN method. Please wait...\n"
                     "------------------------------------------- [ Done ]\n"
                     "\t The result is saved in HEUN.txt.");
  const std::filesystem::path known = STUDY_TEST_DATA;
  for (const char* table : {"RK4.txt", "HEUN.txt"}) {
    const std::string expected = file_text(known / table);
    ASSERT_FALSE(expected.empty()) << "no " << (known / table);
    EXPECT_TRUE(read(table) == table_text(expected))
        << table << " differs from " << (known / table);
  }
}

// The death test style: threadsafe unless the build names one (a build
// run under an emulator cannot start the test program again).
#if !defined(STUDY_DEATH_TEST_STYLE)
#define STUDY_DEATH_TEST_STYLE "threadsafe"
#endif

// The inner step index is 32 bits wide; a step count it cannot reach, or
// one that is not a whole number, is a caller's error, not a sweep.
TEST(SolutionAtEndDeathTest, RefusesStepCountsTheIndexCannotCount) {
  GTEST_FLAG_SET(death_test_style, STUDY_DEATH_TEST_STYLE);
  for (const double n : {0.0, -1.0, 0.5, 2.5, 2147483648.0,
                         std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_DEATH((void)solution_at_end(zero_step, n),
                 "solution_at_end needs a whole step count from 1 to "
                 "2147483647")
        << "n = " << n;
  }
}

} // namespace
