// In the fuzz targets a refusal is an ordinary outcome: fatal() throws instead of ending the
// process, so that one run can try many inputs.
#include "common/fatal.h"
#include "refusal.h"

void fatal(const std::string& msg) { throw fuzz::Refusal{msg}; }
