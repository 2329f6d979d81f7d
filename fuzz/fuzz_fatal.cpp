// In the fuzz targets a refusal is an ordinary outcome: fatal() throws instead of ending the
// process, so that one run can try many inputs.
#include <stdexcept>

#include "common/fatal.h"

void fatal(const std::string& msg) { throw std::runtime_error(msg); }
