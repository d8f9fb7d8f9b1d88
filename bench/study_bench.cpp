// The whole study, its sweeps alone, and the two lower bounds its own
// arithmetic sets: the floor (every exp the study must call) and the chain
// (Heun's dependent arithmetic with exp made free). The last two lines are
// the study against each bound, as ratios of times taken in the same
// iteration, so that they hold on any machine and in any of its moods.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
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

// The sweeps' last step counts; every study run is checked against the
// tables it writes, so the other pieces cannot silently count other work.
constexpr int rk4_last_n = 226;
constexpr int heun_last_n = 9999;

// Each timed piece stays a function of its own, so that inlining into the
// timing loop cannot change its code, and GCC may not treat one as free of
// side effects and move its call out of the timed region.
#if defined(__GNUC__) && !defined(__clang__)
#define TIMED_PIECE __attribute__((noinline, noipa))
#elif defined(__clang__)
#define TIMED_PIECE __attribute__((noinline))
#else
#define TIMED_PIECE
#endif

// Hides a value from the optimiser so that each use is computed as written.
// The barrier only claims the register the value is in; the library's
// DoNotOptimize also clobbers all memory, and its read-write form can lose
// a double under GCC (seen with Google Benchmark 1.7).
template <typename T> T opaque(T value) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if constexpr (std::is_floating_point_v<T>) {
    asm volatile("" : "+x"(value));
  } else {
    asm volatile("" : "+r"(value));
  }
#elif defined(__GNUC__) || defined(__clang__)
  asm volatile("" : "+r"(value));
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
TIMED_PIECE double exp_floor(int rk4_last, int heun_last) {
  double sum = 0.0;
  for (int count = 1; count <= rk4_last; ++count) {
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
  for (int count = 1; count <= heun_last; ++count) {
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
TIMED_PIECE double heun_chain_without_exp(int heun_last) {
  double sum = 0.0;
  for (int count = 1; count <= heun_last; ++count) {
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

// The sweeps as the study runs them, with no file and no console: the end
// value of every step count of both phases.
TIMED_PIECE std::vector<double> sweeps_alone(int rk4_last, int heun_last) {
  // Through the phase records, as the driver calls them.
  const step_function rk4 = rk4_phase.method;
  const step_function heun = heun_phase.method;
  std::vector<double> ends;
  ends.reserve(static_cast<std::size_t>(rk4_last) +
               static_cast<std::size_t>(heun_last));
  for (int n = 1; n <= rk4_last; ++n) {
    ends.push_back(solution_at_end(rk4, n));
  }
  for (int n = 1; n <= heun_last; ++n) {
    ends.push_back(solution_at_end(heun, n));
  }
  return ends;
}

// Each piece called with step counts the optimiser cannot see, so that no
// call is folded into another with the same arguments.
double floor_piece() {
  return exp_floor(opaque(rk4_last_n), opaque(heun_last_n));
}
double chain_piece() { return heun_chain_without_exp(opaque(heun_last_n)); }
std::vector<double> sweeps_piece() {
  return sweeps_alone(opaque(rk4_last_n), opaque(heun_last_n));
}

// The first failure of any iteration; main reports it and fails.
std::string first_failure;

void fail(benchmark::State& state, const std::string& why) {
  if (first_failure.empty()) {
    first_failure = why;
  }
  state.SkipWithError(why.c_str());
}

// Checks a piece's result against the one it gave before timing started.
template <typename Result>
bool same_as_before(benchmark::State& state, const Result& result,
                    const Result& before, const char* piece) {
  if (result == before) {
    return true;
  }
  fail(state, std::string(piece) + " gave another result than before");
  return false;
}

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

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

// The study's tables go to a fresh folder and its progress text to the null
// device, so that it does not interleave with the benchmark's report; both
// are undone when the benchmark ends.
struct study_setting {
  study_setting() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && !error && folder.empty();
         ++attempt) {
      const fs::path candidate =
          base / ("study-bench-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) {
        folder = candidate;
      }
    }
    if (folder.empty()) {
      return;
    }
    fs::current_path(folder);
    (void)std::fflush(stdout);
    console = duplicate(standard_output);
    const int null_output = open_for_writing(null_device);
    (void)duplicate_onto(null_output, standard_output);
    (void)close_descriptor(null_output);
  }
  study_setting(const study_setting&) = delete;
  study_setting& operator=(const study_setting&) = delete;
  ~study_setting() {
    if (folder.empty()) {
      return;
    }
    (void)std::fflush(stdout);
    (void)duplicate_onto(console, standard_output);
    (void)close_descriptor(console);
    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path previous = fs::current_path();
  fs::path folder;
  int console = -1;
};

// Checks that a study run succeeded and wrote its two complete tables.
bool study_completed(benchmark::State& state, int status) {
  if (status != EXIT_SUCCESS) {
    fail(state, "the study failed");
    return false;
  }
  if (line_count("RK4.txt") != rk4_last_n ||
      line_count("HEUN.txt") != heun_last_n) {
    fail(state, "the tables do not have the rows the bounds assume");
    return false;
  }
  return true;
}

// Times the sweeps, checking each run's result against the one they gave
// before timing began.
void time_sweeps(benchmark::State& state) {
  const auto before = sweeps_piece();
  benchmark::DoNotOptimize(before);
  for ([[maybe_unused]] auto _ : state) {
    if (!same_as_before(state, sweeps_piece(), before, "the sweeps")) {
      break;
    }
  }
}

// The time `work` takes to compute its result, which it stores in `result`.
template <typename Result, typename Work>
double seconds_of(Result& result, Work&& work) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  result = opaque(work()); // computed before the clock stops
  return std::chrono::duration<double>(clock::now() - start).count();
}

// The study and both bounds back to back in each iteration, so that all
// three see the same machine. Its time is the study's; the counters are the
// bounds' times and the per-iteration ratios.
void study_against_bounds(benchmark::State& state) {
  const study_setting setting;
  if (setting.folder.empty()) {
    fail(state, "cannot create a temporary folder");
    return;
  }
  const double floor_before = floor_piece();
  const double chain_before = chain_piece();
  benchmark::DoNotOptimize(floor_before);
  benchmark::DoNotOptimize(chain_before);
  double study_over_floor = 0.0;
  double study_over_bound = 0.0;
  double floor_ms = 0.0;
  double chain_ms = 0.0;
  for ([[maybe_unused]] auto _ : state) {
    double floor_sum = 0.0;
    double chain_sum = 0.0;
    int status = EXIT_FAILURE;
    const double floor_time = seconds_of(floor_sum, floor_piece);
    const double chain_time = seconds_of(chain_sum, chain_piece);
    const double study_time = seconds_of(status, run_study);
    state.SetIterationTime(study_time);
    if (!study_completed(state, status) ||
        !same_as_before(state, floor_sum, floor_before, "the floor") ||
        !same_as_before(state, chain_sum, chain_before, "the chain")) {
      break;
    }
    study_over_floor += study_time / floor_time;
    study_over_bound += study_time / std::max(floor_time, chain_time);
    floor_ms += floor_time * 1e3;
    chain_ms += chain_time * 1e3;
  }
  using benchmark::Counter;
  state.counters["floor_ms"] = Counter(floor_ms, Counter::kAvgIterations);
  state.counters["chain_ms"] = Counter(chain_ms, Counter::kAvgIterations);
  state.counters["study/floor"] =
      Counter(study_over_floor, Counter::kAvgIterations);
  state.counters["study/max(floor,chain)"] =
      Counter(study_over_bound, Counter::kAvgIterations);
}

// Each repetition is one run of the piece; the library reports the mean,
// median, spread and coefficient of variation over the repetitions.
BENCHMARK(time_sweeps)
    ->Name("sweeps alone")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(study_against_bounds)
    ->Name("study against bounds")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the ratios of the last run, preferring the median over the
// repetitions, so that main can print them last.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.aggregate_name == "median";
      if (run.counters.contains("study/floor") && (median || !from_median) &&
          !run.error_occurred) {
        study_over_floor = run.counters.at("study/floor").value;
        study_over_bound = run.counters.at("study/max(floor,chain)").value;
        from_median = median;
        measured = true;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool measured = false;
  bool from_median = false;
  double study_over_floor = 0.0;
  double study_over_bound = 0.0;
};

} // namespace

int main(int argc, char** argv) {
  // Five repetitions unless the command line says otherwise.
  std::vector<char*> arguments(argv, argv + argc);
  std::string default_repetitions = "--benchmark_repetitions=5";
  const bool repetitions_given =
      std::any_of(arguments.begin(), arguments.end(), [](const char* a) {
        return std::string(a).starts_with("--benchmark_repetitions");
      });
  if (!repetitions_given) {
    arguments.insert(arguments.begin() + 1, default_repetitions.data());
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return EXIT_FAILURE;
  }
  benchmark::AddCustomContext(
      "study", "RK4 n = 1.." + std::to_string(rk4_last_n) + ", HEUN n = 1.." +
                   std::to_string(heun_last_n));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!first_failure.empty()) {
    (void)std::fprintf(stderr, "study_bench: %s\n", first_failure.c_str());
    return EXIT_FAILURE;
  }
  if (!reporter.measured) { // filtered out, or only listed
    return EXIT_SUCCESS;
  }
  // After the library's table, which it writes to std::cout.
  std::cout << std::fixed << std::setprecision(3)
            << "study / floor: " << reporter.study_over_floor << '\n'
            << "study / max(floor, chain): " << reporter.study_over_bound
            << '\n';
  return EXIT_SUCCESS;
}
