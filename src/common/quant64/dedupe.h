#pragma once
// The repair that keeps a palette's codes distinct: entries holding no colour (-1) or a code
// already held are refilled with the codes of the worst-served colour bins.
#include <cstdint>
#include <vector>

namespace quant64 {

/// Repair with locked entries: `fixed` entries never change and their codes count as taken;
/// the open entries are scanned in index order, the first holder of a code keeps it, every
/// other open entry (or one holding -1) takes the free bin code of largest weighted error
/// (weight x squared distance to the nearest kept entry), else the smallest free code.
/// `pts` are the bins' Oklab points (3 per bin). Returns a new array. A caller that already
/// knows every bin's squared distance to its nearest fixed entry may pass it as `fixed_d`.
std::vector<int64_t> dedupe_fixed(const std::vector<int64_t>& codes,
                                  const std::vector<uint8_t>& fixed, const std::vector<double>& pts,
                                  const std::vector<int64_t>& bin_codes,
                                  const std::vector<double>& bin_wts,
                                  const std::vector<double>* fixed_d = nullptr);
/// The same repair with no locked entry: every entry is scanned.
std::vector<int64_t> dedupe(const std::vector<int64_t>& codes, const std::vector<double>& pts,
                            const std::vector<int64_t>& bin_codes,
                            const std::vector<double>& bin_wts);

}  // namespace quant64
