#include "common/probe.h"

#include "common/fatal.h"

namespace convlib {

ProbeResult probe(const std::string&) { fatal("probe: まだ実装されていません"); }
std::optional<std::string> loudnorm_filter(const std::vector<std::string>&, double, double, double) {
  return std::nullopt;
}
std::optional<CropRect> detect_crop(const std::string&, double, std::optional<double>,
                                    std::optional<double>) {
  return std::nullopt;
}

}  // namespace convlib
