// Minimum-cost assignment against exhaustive search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>

#include "common/quant64/assignment.h"

using quant64::linear_sum_assignment;

namespace {

// The matrix is stored row by row, and col[i] is the column given to row i. The caller must first
// make sure that col holds n valid columns, because nothing is checked here.
double total(const std::vector<double>& c, int n, const std::vector<int>& col) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += c[static_cast<size_t>(i) * n + col[i]];
  return s;
}

// Sorted, a valid assignment reads 0, 1, … n-1; a repeated or out-of-range column breaks that run.
// The sort works on a copy, so the caller's order survives.
bool is_permutation_of_columns(const std::vector<int>& col, int n) {
  if (static_cast<int>(col.size()) != n) return false;
  std::vector<int> s = col;
  std::sort(s.begin(), s.end());
  for (int i = 0; i < n; ++i)
    if (s[i] != i) return false;
  return true;
}

double brute_force(const std::vector<double>& c, int n) {
  // next_permutation stops after the last arrangement in sorted order, so the start must be the
  // ascending one or some would be missed. At n = 7 this tries 5040.
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  double best = total(c, n, perm);
  while (std::next_permutation(perm.begin(), perm.end())) best = std::min(best, total(c, n, perm));
  return best;
}

}  // namespace

TEST(Assignment, MatchesExhaustiveSearchOnRandomMatrices) {
  std::mt19937_64 gen(7);
  // Each kind of matrix: real costs, a few small integers (many ties), all equal, and costs of
  // very different magnitudes.
  struct Kind { const char* name; int levels; double scale; };
  const Kind kinds[] = {{"real", 0, 1.0}, {"ties", 3, 1.0}, {"equal", 1, 1.0}, {"wide", 0, 1e6}};
  for (const Kind& kind : kinds) {
    for (int n = 1; n <= 7; ++n) {
      for (int rep = 0; rep < 25; ++rep) {
        std::vector<double> c(static_cast<size_t>(n) * n);
        for (double& x : c) {
          // The top 53 bits fill a double's precision and give a value in [0, 1).
          const double u = static_cast<double>(gen() >> 11) * 0x1.0p-53;
          // With 3 levels the costs are 0, 1 and 2; with 1 level they are all 0. Squaring u
          // spreads the real costs towards zero.
          x = kind.levels ? std::floor(u * kind.levels) : u * u * kind.scale;
        }
        const std::vector<int> col = linear_sum_assignment(c, n);
        ASSERT_TRUE(is_permutation_of_columns(col, n)) << kind.name << " n=" << n;
        const double want = brute_force(c, n);
        // Only the totals are compared, since ties allow several optimal assignments. The
        // tolerance grows with the total for the wide costs.
        EXPECT_NEAR(total(c, n, col), want, 1e-12 * std::max(1.0, std::abs(want)))
            << kind.name << " n=" << n << " rep=" << rep;
      }
    }
  }
}

TEST(Assignment, FindsTheHiddenPermutationOfZeroCost) {
  // A 256 × 256 matrix that is 0 on one shuffled permutation and positive elsewhere: the only
  // optimum is that permutation.
  const int n = 256;
  std::mt19937_64 gen(3);
  std::vector<int> hidden(n);
  std::iota(hidden.begin(), hidden.end(), 0);
  std::shuffle(hidden.begin(), hidden.end(), gen);
  std::vector<double> c(static_cast<size_t>(n) * n);
  // Every other cell costs at least 1, and another permutation differs in at least two rows, so it
  // costs at least 2.
  for (double& x : c) x = 1.0 + static_cast<double>(gen() % 1000);
  for (int i = 0; i < n; ++i) c[static_cast<size_t>(i) * n + hidden[i]] = 0.0;
  EXPECT_EQ(linear_sum_assignment(c, n), hidden);
}

TEST(Assignment, LargeMatrixIsLocallyOptimal) {
  // No exchange of two rows' columns may lower the total of an optimal assignment.
  const int n = 128;
  std::mt19937_64 gen(11);
  std::vector<double> c(static_cast<size_t>(n) * n);
  for (double& x : c) x = static_cast<double>(gen() >> 11) * 0x1.0p-53;
  const std::vector<int> col = linear_sum_assignment(c, n);
  ASSERT_TRUE(is_permutation_of_columns(col, n));
  // Trying all permutations is out of reach at this size. Pairwise exchange is a necessary
  // condition only, but it needs just 8128 comparisons.
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) {
      const double now = c[a * n + col[a]] + c[b * n + col[b]];
      const double swapped = c[a * n + col[b]] + c[b * n + col[a]];
      ASSERT_GE(swapped, now - 1e-12) << a << "," << b;
    }
}

TEST(Assignment, EmptyMatrix) { EXPECT_TRUE(linear_sum_assignment({}, 0).empty()); }
