// BRISEL_NOINLINE keeps a function out of its one caller: a hot loop body
// that the compiler would otherwise grow past its own limit for inlining
// into the loop (and call once per item instead) stays small.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define BRISEL_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define BRISEL_NOINLINE __declspec(noinline)
#else
#define BRISEL_NOINLINE
#endif
