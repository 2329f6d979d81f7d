/*
 * Pins the generator to the standard 64-bit Mersenne Twister seeded with 12345, and checks that
 * weighted draws follow their weights and skip zero-weight bins.
 */
#include "common/quant64/rng.h"

#include <gtest/gtest.h>

#include <random>

using namespace quant64;

TEST(Rng, SeededAndUniform) {
  Rng a, b;
  std::mt19937_64 ref(12345);
  for (int i = 0; i < 100; ++i) {
    double u = a.uniform();
    // Dropping 11 of 64 bits leaves 53, so dividing by 2^53 is exact and u stays below 1.
    EXPECT_EQ(u, static_cast<double>(ref() >> 11) / 9007199254740992.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_EQ(u, b.uniform());
  }
}

TEST(Rng, WeightedChoiceNeverTakesAZeroWeight) {
  Rng rng;
  const double p[6] = {0.0, 2.0, 0.0, 0.0, 1.0, 0.0};
  int counts[6] = {};
  for (int i = 0; i < 30000; ++i) ++counts[rng.weighted_choice(p, 6, 3.0)];
  EXPECT_EQ(counts[0] + counts[2] + counts[3] + counts[5], 0);
  EXPECT_NEAR(counts[1] / 30000.0, 2.0 / 3.0, 0.02);
  // A draw right at the top of the range still lands on a weighted bin.
  const double q[3] = {1.0, 0.0, 0.0};
  EXPECT_EQ(rng.weighted_choice(q, 3, 1.0), 0u);
}
