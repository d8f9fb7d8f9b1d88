// Full-precision checks of the study's arithmetic. The expected doubles were
// computed independently of this code, by evaluating the same operation
// sequence with Python floats (IEEE doubles over the same libm), and are
// compared bit for bit: the printed tables round to 8 decimals and would hide
// a reordered or fused operation.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "methods/heun.h"
#include "methods/model_problem.h"
#include "methods/rk4.h"
#include "study/study.h"

namespace {

TEST(ModelProblem, SlopeAtStartIsExactlyThree) {
  EXPECT_EQ(rhs(0.0, 2.0), 3.0);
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
  EXPECT_EQ(reference, 0x1.2d5b1903a39cap+6);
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

TEST_P(StepFunction, MatchesTheSpecifiedRoundingOrder) {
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

TEST_P(Sweep, EndValueMatchesBitForBit) {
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
  EXPECT_EQ(error_225, 0x1.5a11ep-27);
  EXPECT_EQ(error_226, 0x1.53fccp-27);
  EXPECT_GT(error_225, tolerance);
  EXPECT_LT(error_226, tolerance);
}

} // namespace
