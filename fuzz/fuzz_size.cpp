// Fuzz target: the quantiser's size.txt as both packers read it to choose the shape, with the
// built-in layouts, with and without --aspect.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/layout_embed.h"
#include "common/paletted.h"
#include "common/paths.h"
#include "refusal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string d = "/tmp/qxm_fuzz_size_" + std::to_string(::getpid());
    paths::make_dirs(d + "/q/frames");
    return d;
  }();
  paths::write_file(dir + "/q/size.txt", std::string(reinterpret_cast<const char*>(data), size));
  for (const auto* k : {&paletted::QX9, &paletted::QX6}) {
    const auto& lay = layout_embed::LAYOUTS()[k->kind];
    for (const char* aspect : {"", "A", "B"}) {
      try {
        const auto bl = paletted::choose_shape(
            *k, lay, "layout.json", *aspect ? std::optional<std::string>(aspect) : std::nullopt,
            dir + "/q/frames/");
        if (bl.W * bl.H != static_cast<int>(bl.pixels)) __builtin_trap();
      } catch (const fuzz::Refusal&) {
        // refused with a message: fine; any other exception escapes and is a finding
      }
    }
  }
  return 0;
}
