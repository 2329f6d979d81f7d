#pragma once
// Minimum-cost assignment on a square cost matrix (the linear sum assignment problem).
#include <vector>

namespace quant64 {

/// Solves the assignment of n rows to n columns, each column used once, that minimises the sum
/// of the chosen costs. `cost` is n × n finite doubles, row-major. Returns, for each row i in
/// ascending order, its column. O(n³) (shortest augmenting paths with dual potentials).
std::vector<int> linear_sum_assignment(const std::vector<double>& cost, int n);

}  // namespace quant64
