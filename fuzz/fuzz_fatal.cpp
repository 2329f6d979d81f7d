// In the fuzz targets a refusal is an ordinary outcome: fatal() throws instead of ending the
// process, so that one run can try many inputs.
#include "common/fatal.h"
#include "refusal.h"

void fatal(const std::string& msg) { throw fuzz::Refusal{msg}; }

// No last guard here: an exception that escapes is what the fuzzer looks for.
void guarded(const std::string&, const std::function<void()>& body) { body(); }
