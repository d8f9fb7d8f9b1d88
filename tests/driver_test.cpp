// The driver against small made-up phases, so that its stop rule, the
// points it hands to a method and the bytes it writes can be seen directly.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  EXPECT_EQ(read("table.txt"), "1\t0.00000000\t0.00000001\t\n"
                               "2\t0.00000000\t0.00000001\t\n"
                               "3\t0.00000000\t0.00000001\t\n");
  EXPECT_EQ(console, std::string("banner\n") + closing_line + "\tsaved.");
}

TEST_F(Driver, ErrorBelowToleranceStopsAfterWritingItsRow) {
  const double just_below = std::nextafter(tolerance, 0.0);
  (void)run(made_up_phase(zero_step, 4.0), just_below);
  EXPECT_EQ(read("table.txt"), "1\t0.00000000\t0.00000001\t\n");
}

TEST_F(Driver, ReplacesAnOlderLongerTable) {
  write("table.txt", std::string(10000, 'x'));
  (void)run(made_up_phase(zero_step, 2.0), 1.0);
  EXPECT_EQ(read("table.txt"), "1\t0.00000000\t1.00000000\t\n");
}

TEST_F(Driver, FailedTableIsRemovedAndNotAnnouncedAsSaved) {
  std::filesystem::create_symlink("/dev/full", path("table.txt"));
  testing::internal::CaptureStderr();
  const std::string console =
      run(made_up_phase(zero_step, 3.0), 1.0, /*expect_success=*/false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "convergence_study: cannot write table.txt: No space left on "
            "device\n");
  EXPECT_EQ(console, "banner\n");
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(path("table.txt"))));
}

} // namespace
