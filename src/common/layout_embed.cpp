#include "common/layout_embed.h"

#include "common/fatal.h"

namespace layout_embed {
const nlohmann::ordered_json& LAYOUTS() { fatal("LAYOUTS: まだ実装されていません"); }
}  // namespace layout_embed

namespace convlib {
FoundLayout find_layout(const std::string&, const std::optional<std::string>&,
                        const std::vector<std::string>&, const std::string&) {
  fatal("find_layout: まだ実装されていません");
}
std::string layout_file(const nlohmann::ordered_json&, const std::optional<std::string>&,
                        const std::string&) {
  fatal("layout_file: まだ実装されていません");
}
}  // namespace convlib
