// Full-precision checks of the study's arithmetic. The printed tables round
// to 8 decimals and would hide a reordered or fused operation, so doubles
// are compared bit for bit:
// - against a reading of each formula written out here, one rounded
//   operation per statement, with the same exp: these hold with any C
//   library;
// - against values computed once, independently of this code, with glibc's
//   exp (2.28 or later; evaluated with Python floats over it): the last bit
//   of exp differs between C libraries, so these run only with glibc and
//   report themselves skipped elsewhere.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "methods/heun.h"
#include "methods/model_problem.h"
#include "methods/rk4.h"
#include "study/study.h"

namespace {

// The formulas as written out for this test, one product, sum or quotient
// per statement, so that their order of rounding can be read off. That alone
// would not keep a compiler from fusing a product into the next sum (GCC
// fuses across statements under -ffp-contract=fast); what does is the build's
// -ffp-contract=off, which every target of ours gets, the guards of
// methods/double_arithmetic.h, and MultiplyAddIsRoundedTwice below.
namespace reading {

double slope(double x, double y) {
  const double t = 0.8 * x;
  const double e = std::exp(t);
  const double forcing = e * 4.0;
  const double decay = 0.5 * y;
  return forcing - decay;
}

double rk4(double x, double y, double h) {
  const double half_step = h / 2.0;
  const double middle = x + half_step;
  const double k1 = slope(x, y);
  const double k1h = k1 * h;
  const double k2 = slope(middle, y + k1h / 2.0);
  const double k2h = k2 * h;
  const double k3 = slope(middle, y + k2h / 2.0);
  const double k3h = k3 * h;
  const double k4 = slope(x + h, y + k3h);
  const double twice_k2 = 2.0 * k2;
  const double twice_k3 = 2.0 * k3;
  double sum = k1 + twice_k2;
  sum = sum + twice_k3;
  sum = sum + k4;
  const double sum_h = sum * h;
  return y + sum_h / 6.0;
}

double heun(double x, double y, double h) {
  const double k1 = slope(x, y);
  const double k1h = k1 * h;
  const double k2 = slope(x + h, y + k1h);
  const double sum = k1 + k2;
  const double sum_h = sum * h;
  return y + sum_h / 2.0;
}

double sweep(double (*step)(double, double, double), double n) {
  double x = 0.0;
  double y = 2.0;
  const double h = 4.0 / n;
  for (std::int32_t i = 0; static_cast<double>(i) < n; ++i) {
    y = step(x, y, h);
    x = x + h;
  }
  return y;
}

} // namespace reading

TEST(AnyCLibrary, SlopeMatchesTheReadingAndIsExactlyThreeAtTheStart) {
  EXPECT_EQ(rhs(0.0, 2.0), 3.0);
  for (const double x : {0.0, 0.37, 1.5, 3.96, 4.0}) {
    for (const double y : {-3.25, 2.0, 75.3}) {
      EXPECT_EQ(rhs(x, y), reading::slope(x, y))
          << "x = " << x << ", y = " << y;
    }
  }
}

TEST(AnyCLibrary, ReferenceMatchesTheReading) {
  double a = std::exp(5.2);
  a = a - 1.0;
  a = a * 4.0;
  a = a / 1.3;
  a = a + 2.0;
  EXPECT_EQ(reference_value(), a / std::exp(2.0));
}

struct method_pair {
  const char* name;
  step_function method;
  double (*reading)(double, double, double);
};

void PrintTo(const method_pair& m, std::ostream* out) { *out << m.name; }

class AnyCLibrary : public testing::TestWithParam<method_pair> {};

// Points across the interval, steps from one over the whole interval to the
// finest sweep's, and the inputs where a fused multiply-add changes the
// last bit.
TEST_P(AnyCLibrary, StepMatchesTheReadingBitForBit) {
  const method_pair& m = GetParam();
  int compared = 0;
  for (const double x : {0.0, 0.37, 1.3, 2.9, 3.769, 3.957, 3.96}) {
    for (const double y : {-3.25, 2.0, 7.25, 50.178, 60.857, 75.0}) {
      for (const double h : {4.0, 0.389, 0.128, 0.1, 0.04, 4.0 / 9999}) {
        ASSERT_EQ(m.method(x, y, h), m.reading(x, y, h))
            << "x = " << x << ", y = " << y << ", h = " << h;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 7 * 6 * 6);
}

TEST_P(AnyCLibrary, SweepMatchesTheReadingBitForBit) {
  const method_pair& m = GetParam();
  for (const double n :
       {1.0, 2.0, 3.0, 10.0, 225.0, 226.0, 1000.0, 1611.0, 4220.0, 9999.0}) {
    EXPECT_EQ(solution_at_end(m.method, n), reading::sweep(m.reading, n))
        << "n = " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothMethods, AnyCLibrary,
    testing::Values(method_pair{"rk4", rk4_step, reading::rk4},
                    method_pair{"heun", heun_step, reading::heun}),
    [](const testing::TestParamInfo<method_pair>& info) {
      return std::string(info.param.name);
    });

// The error falls as h^4 and h^2: the local order log2(e(n) / e(2 n)) over
// n = 10, 20, 40, ... while the error is well above the tables' resolution.
TEST(AnyCLibraryOrder, EachMethodConvergesAtItsOrder) {
  const double reference = reference_value();
  struct order_case {
    step_function method;
    double order;
    int last_n;
  };
  for (const order_case& c :
       {order_case{rk4_step, 4.0, 40}, order_case{heun_step, 2.0, 2560}}) {
    double previous = std::fabs(reference - solution_at_end(c.method, 10.0));
    for (int n = 20; n <= c.last_n; n = 2 * n) {
      const double error = std::fabs(reference - solution_at_end(c.method, n));
      EXPECT_NEAR(std::log2(previous / error), c.order, 0.05 * c.order)
          << "n = " << n;
      previous = error;
    }
  }
}

// Where the C library is not glibc, the values below are not its own.
#if defined(__GLIBC__)
#define SKIP_UNLESS_GLIBC()
#else
#define SKIP_UNLESS_GLIBC()                                                    \
  GTEST_SKIP() << "expected values computed with glibc's exp"
#endif

TEST(ModelProblem, SlopeMatchesTheGlibcValue) {
  SKIP_UNLESS_GLIBC();
  EXPECT_EQ(rhs(1.5, -3.25), 0x1.dcf99761065a6p+3);
}

TEST(ModelProblem, ReferenceMatchesClosedFormWithinFewUlps) {
  // y(4) = (4 / 1.3) (e^3.2 - e^-2) + 2 e^-2, in extended precision.
  const long double x = 4.0L;
  const long double decay = std::exp(-0.5L * x);
  const long double exact =
      (4.0L / 1.3L) * (std::exp(0.8L * x) - decay) + 2.0L * decay;
  const double reference = reference_value();
  const double ulp = std::nextafter(reference, 100.0) - reference;
  EXPECT_LE(std::fabs(static_cast<long double>(reference) - exact), 3.0L * ulp);
}

TEST(ModelProblem, ReferenceMatchesTheGlibcValue) {
  SKIP_UNLESS_GLIBC();
  EXPECT_EQ(reference_value(), 0x1.2d5b1903a39cap+6);
}

// Guards the build setting rather than the study's code: a multiply-add
// contracted into one fused instruction would round once instead of twice.
TEST(ModelProblem, MultiplyAddIsRoundedTwice) {
  volatile double a = 1.0 + std::numeric_limits<double>::epsilon();
  volatile double b = 1.0 - std::numeric_limits<double>::epsilon();
  volatile double c = -1.0;
  const double product_then_sum = a * b + c;
  EXPECT_EQ(product_then_sum, 0.0) << "a * b + c was fused";
}

struct step_case {
  const char* name;
  step_function method;
  double x, y, h;
  double expected;
};

void PrintTo(const step_case& c, std::ostream* out) { *out << c.name; }

class StepFunction : public testing::TestWithParam<step_case> {};

TEST_P(StepFunction, MatchesTheGlibcValue) {
  SKIP_UNLESS_GLIBC();
  const step_case& c = GetParam();
  EXPECT_EQ(c.method(c.x, c.y, c.h), c.expected)
      << std::hexfloat << c.method(c.x, c.y, c.h) << " expected " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(
    BothMethods, StepFunction,
    testing::Values(step_case{"rk4_single_step_over_interval", rk4_step, 0.0,
                              2.0, 4.0, 0x1.675852d36e25cp+6},
                    step_case{"rk4_mid_interval", rk4_step, 1.3, 7.25, 0.1,
                              0x1.0178ef860d348p+3},
                    step_case{"rk4_near_end", rk4_step, 3.96, 75.0, 0.04,
                              0x1.355bf38a1978bp+6},
                    // A fused multiply-add changes the last bit of these two.
                    step_case{"rk4_fusion_sensitive", rk4_step, 3.769, 60.857,
                              0.389, 0x1.5065b81bf98bfp+6},
                    step_case{"heun_fusion_sensitive", heun_step, 3.957, 50.178,
                              0.128, 0x1.dbc5124c27184p+5},
                    step_case{"heun_single_step_over_interval", heun_step, 0.0,
                              2.0, 4.0, 0x1.7c853e624b794p+7},
                    step_case{"heun_mid_interval", heun_step, 1.3, 7.25, 0.1,
                              0x1.0181b781dac3cp+3},
                    step_case{"heun_near_end", heun_step, 3.96, 75.0, 0.04,
                              0x1.355c8c8cd6f48p+6}),
    [](const testing::TestParamInfo<step_case>& info) {
      return std::string(info.param.name);
    });

struct sweep_case {
  const char* name;
  step_function method;
  double n;
  double expected;
};

void PrintTo(const sweep_case& c, std::ostream* out) { *out << c.name; }

class Sweep : public testing::TestWithParam<sweep_case> {};

TEST_P(Sweep, EndValueMatchesTheGlibcValue) {
  SKIP_UNLESS_GLIBC();
  const sweep_case& c = GetParam();
  const double y = solution_at_end(c.method, c.n);
  EXPECT_EQ(y, c.expected) << std::hexfloat << y << " expected " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(
    BothMethods, Sweep,
    testing::Values(
        sweep_case{"rk4_n1", rk4_step, 1.0, 0x1.675852d36e25cp+6},
        sweep_case{"rk4_n2", rk4_step, 2.0, 0x1.331422fc855e1p+6},
        sweep_case{"rk4_n3", rk4_step, 3.0, 0x1.2e96c23040968p+6},
        sweep_case{"rk4_n225", rk4_step, 225.0, 0x1.2d5b190450a59p+6},
        sweep_case{"rk4_n226", rk4_step, 226.0, 0x1.2d5b19044d9b0p+6},
        sweep_case{"heun_n1", heun_step, 1.0, 0x1.7c853e624b794p+7},
        sweep_case{"heun_n2", heun_step, 2.0, 0x1.b2250dd901e91p+6},
        sweep_case{"heun_n1000", heun_step, 1000.0, 0x1.2d5b36b13e4f1p+6},
        sweep_case{"heun_n9999", heun_step, 9999.0, 0x1.2d5b194f961a0p+6}),
    [](const testing::TestParamInfo<sweep_case>& info) {
      return std::string(info.param.name);
    });

// The RK4 sweep stops at 226 because 225 is still just above the
// tolerance, though both print as one unit in the eighth decimal.
TEST(Sweep, Rk4CrossesTheToleranceBetween225And226) {
  const double reference = reference_value();
  const double error_225 =
      std::fabs(reference - solution_at_end(rk4_step, 225));
  const double error_226 =
      std::fabs(reference - solution_at_end(rk4_step, 226));
  EXPECT_GT(error_225, tolerance);
  EXPECT_LT(error_226, tolerance);
}

TEST(Sweep, Rk4ErrorsAroundTheToleranceMatchTheGlibcValues) {
  SKIP_UNLESS_GLIBC();
  const double reference = reference_value();
  EXPECT_EQ(std::fabs(reference - solution_at_end(rk4_step, 225)),
            0x1.5a11ep-27);
  EXPECT_EQ(std::fabs(reference - solution_at_end(rk4_step, 226)),
            0x1.53fccp-27);
}

} // namespace
