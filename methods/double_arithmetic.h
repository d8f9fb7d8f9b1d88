// Every number this program prints is the result of IEEE 754 double
// operations rounded one at a time, in the order the code writes them.
// Include this header in every file that does such arithmetic: it refuses
// to compile where that cannot hold.
#pragma once

#include <cfloat>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559,
              "double must be an IEEE 754 binary64 type");

// clang-format off
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "refusing to build where double expressions carry excess precision (FLT_EVAL_METHOD is not 0); on x86 use SSE2 math, not x87"
#endif

// GCC's and clang's -ffast-math, and clang-cl's /fp:fast.
#if defined(__FAST_MATH__)
#error "refusing to build with -ffast-math (clang-cl: /fp:fast): it changes the rounded results this program prints"
#endif

#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__)
#error "refusing to build with -fassociative-math or -freciprocal-math (as in -funsafe-math-optimizations): they reorder rounded operations"
#endif

#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "refusing to build with -ffinite-math-only (part of -ffast-math)"
#endif

// MSVC's /fp:fast and /fp:contract.
#if defined(_M_FP_FAST)
#error "refusing to build with /fp:fast: it changes the rounded results this program prints"
#endif

#if defined(_M_FP_CONTRACT)
#error "refusing to build with /fp:contract: a fused multiply-add rounds once where the arithmetic rounds twice"
#endif
// clang-format on

// A fused multiply-add rounds once where the arithmetic rounds twice. The
// build passes -ffp-contract=off after any user flags; clang also honours the
// standard pragma, so code built outside that build stays uncontracted too.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
