#include "common/quant64/free_mode.h"

#include "common/fatal.h"

namespace quant64 {

void free_palette_step(RunState&, FrameData&) {
  fatal("quant64: 自由パレットモードはまだ使えません。--v9990-free か --v9990-safe を指定してください");
}

void dither_pass(RunState&) {}

}  // namespace quant64
