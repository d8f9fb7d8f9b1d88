// The whole study against the floor of its own arithmetic: the exp calls it
// must make. Prints the ratio study / floor measured in this run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "methods/double_arithmetic.h"
#include "methods/model_problem.h"
#include "study/study.h"

namespace {

namespace fs = std::filesystem;

// The sweeps' last step counts; the study benchmark checks them against the
// tables it writes, so the floor cannot silently count different work.
constexpr int rk4_last_n = 226;
constexpr int heun_last_n = 9999;

// Every exp argument the study evaluates, in order, and nothing else: RK4
// takes the slope at x, twice at x + h/2 and at x + h; Heun at x and x + h.
// Each argument is made opaque so that the compiler calls exp for every one
// of them, as the study's arithmetic asks, instead of reusing equal values.
// On x86-64 the barrier keeps the value in its register; a barrier with a
// memory clobber would push the running sum through memory and slow the
// floor itself down.
double exp_of(double argument) {
#if defined(__x86_64__)
  asm volatile("" : "+x"(argument));
#else
  benchmark::DoNotOptimize(argument);
#endif
  return std::exp(argument);
}

double exp_floor() {
  double sink = 0.0;
  for (int count = 1; count <= rk4_last_n; ++count) {
    const double h = interval_length / count;
    double x = start_x;
    for (int i = 0; i < count; ++i) {
      const double middle = x + h / 2;
      sink += exp_of(growth_rate * x);
      sink += exp_of(growth_rate * middle);
      sink += exp_of(growth_rate * middle);
      sink += exp_of(growth_rate * (x + h));
      x = x + h;
    }
  }
  for (int count = 1; count <= heun_last_n; ++count) {
    const double h = interval_length / count;
    double x = start_x;
    for (int i = 0; i < count; ++i) {
      sink += exp_of(growth_rate * x);
      sink += exp_of(growth_rate * (x + h));
      x = x + h;
    }
  }
  return sink;
}

// The other bound the arithmetic sets: Heun's step is a chain of dependent
// double operations from one y to the next, which no build may reorder. This
// is that chain for the Heun sweeps with exp replaced by one multiply, so it
// shows what the study would cost if exp were free.
double heun_chain_without_exp() {
  double sink = 0.0;
  for (int count = 1; count <= heun_last_n; ++count) {
    const double h = interval_length / count;
    double x = start_x;
    double y = start_y;
    for (int i = 0; i < count; ++i) {
      const double k1 = growth_rate * x * forcing_amplitude - decay_rate * y;
      const double k2 =
          growth_rate * (x + h) * forcing_amplitude - decay_rate * (y + k1 * h);
      y = y + (k1 + k2) * h / 2;
      x = x + h;
    }
    sink += y;
  }
  return sink;
}

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each iteration times the floor, the Heun chain and then the whole study,
// back to back, so that all see the same machine; the reported ratio is the
// median of the per-iteration ratios study / floor. The benchmark's own time
// is the study's.
void study_over_floor(benchmark::State& state) {
  const fs::path previous = fs::current_path();
  std::string pattern = fs::temp_directory_path() / "study-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const fs::path folder = pattern;
  fs::current_path(folder);
  // The study's progress text would interleave with the report.
  (void)std::fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  const int null_device = open("/dev/null", O_WRONLY);
  dup2(null_device, STDOUT_FILENO);
  close(null_device);

  std::vector<double> study_times;
  std::vector<double> floor_times;
  std::vector<double> chain_times;
  std::vector<double> ratios;
  int status = EXIT_SUCCESS;
  for ([[maybe_unused]] auto _ : state) {
    const auto floor_start = clock_type::now();
    benchmark::DoNotOptimize(exp_floor());
    const double floor_time = seconds_since(floor_start);
    const auto chain_start = clock_type::now();
    benchmark::DoNotOptimize(heun_chain_without_exp());
    chain_times.push_back(seconds_since(chain_start));
    const auto study_start = clock_type::now();
    status = run_study();
    const double study_time = seconds_since(study_start);
    state.SetIterationTime(study_time);
    study_times.push_back(study_time);
    floor_times.push_back(floor_time);
    ratios.push_back(study_time / floor_time);
  }

  (void)std::fflush(stdout);
  dup2(console, STDOUT_FILENO);
  close(console);
  if (status != EXIT_SUCCESS) {
    state.SkipWithError("the study failed");
  } else if (line_count("RK4.txt") != rk4_last_n ||
             line_count("HEUN.txt") != heun_last_n) {
    state.SkipWithError("the tables do not have the rows the floor assumes");
  } else {
    state.counters["study_ms"] = median(study_times) * 1e3;
    state.counters["floor_ms"] = median(floor_times) * 1e3;
    state.counters["chain_ms"] = median(chain_times) * 1e3;
    state.counters["ratio"] = median(ratios);
  }
  fs::current_path(previous);
  fs::remove_all(folder);
}

BENCHMARK(study_over_floor)
    ->UseManualTime()
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

// Repeats the measured ratio as the report's last line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("ratio");
      if (found != run.counters.end()) {
        ratio = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ratio = 0.0;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.ratio == 0.0) {
    (void)std::fputs("no ratio was measured\n", stderr);
    return EXIT_FAILURE;
  }
  (void)std::printf("study / floor: %.3f\n", reporter.ratio);
  return EXIT_SUCCESS;
}
