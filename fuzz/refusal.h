#pragma once
// In the fuzz targets fatal() throws a Refusal: the input was refused with a message, an
// ordinary outcome. It derives from nothing, so no handler for library exceptions can take it,
// and any other exception that leaves a target is a finding.
#include <string>

namespace fuzz {
struct Refusal {
  std::string message;
};
}  // namespace fuzz
