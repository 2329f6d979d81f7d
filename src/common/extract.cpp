#include "common/extract.h"

#include "common/fatal.h"

namespace convlib {

Extracted extract(const Args&, const std::string&, int, std::optional<double>, int, bool) {
  fatal("extract: まだ実装されていません");
}
void finish_conversion(const Args&, const Extracted&) { fatal("finish_conversion: まだ実装されていません"); }

}  // namespace convlib
