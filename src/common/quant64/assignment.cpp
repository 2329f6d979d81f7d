#include "common/quant64/assignment.h"

#include <algorithm>
#include <limits>

namespace quant64 {

// Shortest augmenting path method with row potentials u and column potentials v (the Hungarian
// method in its O(n³) form). Rows are added one at a time; for each, a Dijkstra-like search over
// reduced costs finds the cheapest path from the new row to a free column, and the matching is
// flipped along it. Column 0 of the work arrays is a virtual column that holds the row being added.
std::vector<int> linear_sum_assignment(const std::vector<double>& cost, int n) {
  const double INF = std::numeric_limits<double>::infinity();
  std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
  std::vector<int> p(n + 1, 0);    // p[j]: the row (1-based) matched to column j, 0 = free
  std::vector<int> way(n + 1, 0);  // way[j]: the column before j on the current path
  std::vector<char> used(n + 1);
  for (int i = 1; i <= n; ++i) {
    p[0] = i;
    int j0 = 0;
    std::fill(minv.begin(), minv.end(), INF);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = p[j0];
      const double* row = &cost[static_cast<size_t>(i0 - 1) * n];
      double delta = INF;
      int j1 = 0;
      for (int j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const double cur = row[j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {  // flip the matching along the path back to the virtual column
      const int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> col(n, 0);
  for (int j = 1; j <= n; ++j) col[p[j] - 1] = j - 1;
  return col;
}

}  // namespace quant64
