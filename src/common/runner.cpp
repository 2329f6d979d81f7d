#include "common/runner.h"

#include "common/fatal.h"

namespace convlib {

void run(const std::vector<std::string>& cmd) { fatal("run: まだ実装されていません: " + cmd.at(0)); }
std::vector<std::string> script(const std::string&) { fatal("script: まだ実装されていません"); }
Captured capture(const std::vector<std::string>&) { fatal("capture: まだ実装されていません"); }
std::string utf8_replace(const std::string& bytes) { return bytes; }

}  // namespace convlib
