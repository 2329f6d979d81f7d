#include "common/fatal.h"
#include "tools.h"

namespace quant64 {

void main(const std::vector<std::string>& argv) { fatal(argv.at(0) + ": まだ実装されていません"); }

}  // namespace quant64
