#include "common/fatal.h"
#include "tools.h"

namespace qx9conv {

void main(const std::vector<std::string>& argv) { fatal(argv.at(0) + ": まだ実装されていません"); }

}  // namespace qx9conv
