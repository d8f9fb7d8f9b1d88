// The whole study against the two bounds its own arithmetic sets, and what
// the sweeps cost when the processor may overlap several of them. Every
// figure comes from this one run; the last four lines are the ratios.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <benchmark/benchmark.h>

#include "methods/double_arithmetic.h"
#include "methods/heun.h"
#include "methods/model_problem.h"
#include "methods/rk4.h"
#include "study/study.h"

namespace {

namespace fs = std::filesystem;

// The sweeps' last step counts; the study's timing checks them against the
// tables it writes, so the other timings cannot silently count other work.
constexpr int rk4_last_n = 226;
constexpr int heun_last_n = 9999;

// Each timed piece stays a function of its own, compiled on its own, so
// that inlining into the timing loop cannot change its code.
#if defined(__GNUC__) || defined(__clang__)
#define TIMED_PIECE __attribute__((noinline))
#else
#define TIMED_PIECE
#endif

// Hides a value from the optimiser so that each use is computed as written.
// On x86-64 the barrier only claims the register the value is in; the
// library's DoNotOptimize also clobbers all memory.
template <typename T> T opaque(T value) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("" : "+x"(value));
#else
  benchmark::DoNotOptimize(value);
#endif
  return value;
}

// The floor: exp of every argument the study evaluates, in order, summed and
// nothing else. RK4 takes the slope at x, twice at x + h/2 and at x + h;
// Heun at x and x + h. Each argument is made opaque, so the compiler calls
// exp for every one of them instead of reusing equal values, as the study
// must. exp is an ordinary call, so the running sum is saved to the stack
// and reloaded around each one, as y is in the study.
TIMED_PIECE double exp_floor() {
  double sum = 0.0;
  for (int count = 1; count <= rk4_last_n; ++count) {
    const double h = interval_length / count;
    double x = start_x;
    for (int i = 0; i < count; ++i) {
      const double middle = x + h / 2;
      sum += std::exp(opaque(growth_rate * x));
      sum += std::exp(opaque(growth_rate * middle));
      sum += std::exp(opaque(growth_rate * middle));
      sum += std::exp(opaque(growth_rate * (x + h)));
      x = x + h;
    }
  }
  for (int count = 1; count <= heun_last_n; ++count) {
    const double h = interval_length / count;
    double x = start_x;
    for (int i = 0; i < count; ++i) {
      sum += std::exp(opaque(growth_rate * x));
      sum += std::exp(opaque(growth_rate * (x + h)));
      x = x + h;
    }
  }
  return sum;
}

// The chain: Heun's step from one y to the next is a chain of dependent
// double operations that no build may reorder. This is that chain over the
// Heun sweeps, inlined, with exp replaced by one multiply, so y stays in a
// register throughout: the study's time if exp and the calls were free.
TIMED_PIECE double heun_chain_without_exp() {
  double sum = 0.0;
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
    sum += y;
  }
  return sum;
}

// The sweeps as the study runs them, one step count at a time, with no file
// and no console; the end value for each n lands in `ends`.
TIMED_PIECE void sweeps_one_at_a_time(step_function method, int last_n,
                                      std::vector<double>& ends) {
  ends.resize(static_cast<std::size_t>(last_n) + 1);
  for (int n = 1; n <= last_n; ++n) {
    ends[static_cast<std::size_t>(n)] = solution_at_end(method, n);
  }
}

// The same sweeps, `width` step counts at a time: n, n + 1, ... each start
// at x = 0, y = 2 and advance one step each in turn, through the same step
// function pointer, with its own x, y and h. No step sees another sweep's
// state, so every end value must equal the one-at-a-time value bit for bit;
// the processor is merely free to overlap the independent chains.
template <std::size_t width>
TIMED_PIECE void sweeps_side_by_side(step_function method, int last_n,
                                     std::vector<double>& ends) {
  const auto last = static_cast<std::size_t>(last_n);
  ends.resize(last + 1);
  for (std::size_t first = 1; first <= last; first += width) {
    std::array<double, width> x{};
    std::array<double, width> y{};
    std::array<double, width> h{};
    std::array<std::size_t, width> steps{};
    std::size_t lanes = 0;
    for (; lanes < width && first + lanes <= last; ++lanes) {
      steps[lanes] = first + lanes;
      x[lanes] = start_x;
      y[lanes] = start_y;
      h[lanes] = interval_length / static_cast<double>(steps[lanes]);
    }
    // Lane k needs first + k steps: all lanes step together up to the
    // shortest count, then each longer lane finishes its remaining steps.
    for (std::size_t i = 0; i < steps[0]; ++i) {
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        y[lane] = method(x[lane], y[lane], h[lane]);
        x[lane] = x[lane] + h[lane];
      }
    }
    for (std::size_t lane = 1; lane < lanes; ++lane) {
      for (std::size_t i = steps[0]; i < steps[lane]; ++i) {
        y[lane] = method(x[lane], y[lane], h[lane]);
        x[lane] = x[lane] + h[lane];
      }
    }
    std::copy_n(y.begin(), lanes,
                ends.begin() + static_cast<std::ptrdiff_t>(first));
  }
}

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// The study's progress text would interleave with the report: standard
// output goes to the null device while the study runs.
#if defined(_WIN32)
constexpr const char* null_device = "NUL";
int duplicate(int descriptor) { return _dup(descriptor); }
int duplicate_onto(int from, int to) { return _dup2(from, to); }
int open_for_writing(const char* name) { return _open(name, _O_WRONLY); }
int close_descriptor(int descriptor) { return _close(descriptor); }
constexpr int standard_output = 1;
#else
constexpr const char* null_device = "/dev/null";
int duplicate(int descriptor) { return dup(descriptor); }
int duplicate_onto(int from, int to) { return dup2(from, to); }
int open_for_writing(const char* name) { return open(name, O_WRONLY); }
int close_descriptor(int descriptor) { return close(descriptor); }
constexpr int standard_output = STDOUT_FILENO;
#endif

fs::path fresh_folder() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        fs::temp_directory_path() / ("study-bench-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      return candidate;
    }
  }
  return {};
}

using clock_type = std::chrono::steady_clock;

template <typename Work> double seconds_of(Work&& work) {
  const auto start = clock_type::now();
  work();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Times of one iteration, in seconds.
struct iteration_times {
  double floor;
  double chain;
  double study;
  double rk4_sweeps;
  double heun_one;
  double heun_two;
  double heun_four;
};

// Each iteration times every piece back to back, so that all of them see
// the same machine; each ratio is the median of the per-iteration ratios.
// The benchmark's own time is the study's.
void study_and_its_bounds(benchmark::State& state) {
  const fs::path previous = fs::current_path();
  const fs::path folder = fresh_folder();
  if (folder.empty()) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  fs::current_path(folder);
  (void)std::fflush(stdout);
  const int console = duplicate(standard_output);
  const int null_output = open_for_writing(null_device);
  (void)duplicate_onto(null_output, standard_output);
  (void)close_descriptor(null_output);

  // Through a pointer the compiler cannot see into, as the driver calls it.
  const step_function rk4 = opaque(rk4_phase.method);
  const step_function heun = opaque(heun_phase.method);
  std::vector<double> rk4_ends;
  std::vector<double> heun_ends;
  std::vector<double> heun_two_ends;
  std::vector<double> heun_four_ends;
  std::vector<iteration_times> times;
  int status = EXIT_SUCCESS;
  bool side_by_side_equal = true;
  for ([[maybe_unused]] auto _ : state) {
    iteration_times t{};
    t.floor = seconds_of([] { benchmark::DoNotOptimize(exp_floor()); });
    t.chain =
        seconds_of([] { benchmark::DoNotOptimize(heun_chain_without_exp()); });
    t.study = seconds_of([&] { status = run_study(); });
    t.rk4_sweeps =
        seconds_of([&] { sweeps_one_at_a_time(rk4, rk4_last_n, rk4_ends); });
    t.heun_one =
        seconds_of([&] { sweeps_one_at_a_time(heun, heun_last_n, heun_ends); });
    t.heun_two = seconds_of(
        [&] { sweeps_side_by_side<2>(heun, heun_last_n, heun_two_ends); });
    t.heun_four = seconds_of(
        [&] { sweeps_side_by_side<4>(heun, heun_last_n, heun_four_ends); });
    side_by_side_equal = side_by_side_equal && heun_two_ends == heun_ends &&
                         heun_four_ends == heun_ends;
    state.SetIterationTime(t.study);
    times.push_back(t);
  }

  (void)std::fflush(stdout);
  (void)duplicate_onto(console, standard_output);
  (void)close_descriptor(console);
  const bool tables_as_assumed = line_count("RK4.txt") == rk4_last_n &&
                                 line_count("HEUN.txt") == heun_last_n;
  fs::current_path(previous);
  fs::remove_all(folder);
  if (status != EXIT_SUCCESS) {
    state.SkipWithError("the study failed");
    return;
  }
  if (!tables_as_assumed) {
    state.SkipWithError("the tables do not have the rows the bounds assume");
    return;
  }
  if (!side_by_side_equal) {
    state.SkipWithError("sweeps side by side differ from one at a time");
    return;
  }

  const auto median_of = [&](auto value_of) {
    std::vector<double> values;
    values.reserve(times.size());
    for (const iteration_times& t : times) {
      values.push_back(value_of(t));
    }
    return median(values);
  };
  auto& counters = state.counters;
  counters["study_ms"] = median_of([](auto& t) { return t.study; }) * 1e3;
  counters["sweeps_ms"] =
      median_of([](auto& t) { return t.rk4_sweeps + t.heun_one; }) * 1e3;
  counters["floor_ms"] = median_of([](auto& t) { return t.floor; }) * 1e3;
  counters["chain_ms"] = median_of([](auto& t) { return t.chain; }) * 1e3;
  counters["bound_ms"] =
      median_of([](auto& t) { return std::max(t.floor, t.chain); }) * 1e3;
  counters["heun1_ms"] = median_of([](auto& t) { return t.heun_one; }) * 1e3;
  counters["heun2_ms"] = median_of([](auto& t) { return t.heun_two; }) * 1e3;
  counters["heun4_ms"] = median_of([](auto& t) { return t.heun_four; }) * 1e3;
  counters["study/floor"] =
      median_of([](auto& t) { return t.study / t.floor; });
  counters["study/bound"] =
      median_of([](auto& t) { return t.study / std::max(t.floor, t.chain); });
  counters["two/one"] =
      median_of([](auto& t) { return t.heun_two / t.heun_one; });
  counters["four/one"] =
      median_of([](auto& t) { return t.heun_four / t.heun_one; });
}

BENCHMARK(study_and_its_bounds)
    ->UseManualTime()
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

// Keeps the counters of the run so that main can print them last.
class CountersReporter : public benchmark::ConsoleReporter {
public:
  CountersReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.counters.contains("study/floor")) {
        counters = run.counters;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  benchmark::UserCounters counters;
};

// The processor's name as the system reports it, where it does.
std::string processor_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0 &&
        line.find(':') != std::string::npos) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown";
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CountersReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.counters.empty()) {
    (void)std::fputs("nothing was measured\n", stderr);
    return EXIT_FAILURE;
  }
  const auto value = [&](const char* name) {
    return reporter.counters.at(name).value;
  };
  (void)std::printf("processor: %s\n", processor_name().c_str());
  (void)std::printf(
      "median ms: study %.0f, sweeps alone %.0f, floor %.0f, chain %.0f, "
      "max(floor, chain) %.0f, Heun sweeps one at a time %.0f, two at a "
      "time %.0f, four at a time %.0f\n",
      value("study_ms"), value("sweeps_ms"), value("floor_ms"),
      value("chain_ms"), value("bound_ms"), value("heun1_ms"),
      value("heun2_ms"), value("heun4_ms"));
  (void)std::printf("study / floor: %.3f\n", value("study/floor"));
  (void)std::printf("study / max(floor, chain): %.3f\n", value("study/bound"));
  (void)std::printf("Heun sweeps two at a time / one at a time: %.3f\n",
                    value("two/one"));
  (void)std::printf("Heun sweeps four at a time / one at a time: %.3f\n",
                    value("four/one"));
  return EXIT_SUCCESS;
}
