// Fuzz target: a frame file as the quantiser and the QXM writer read it (exact size, and the
// centred window of a larger picture).
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/bmpframe.h"
#include "common/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/qxm_fuzz_frame_" + std::to_string(::getpid()) + ".bmp";
  paths::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  const struct {
    int w, h;
    bmpframe::Fit fit;
  } asks[] = {{124, 108, bmpframe::Fit::Exact}, {144, 93, bmpframe::Fit::Centre},
              {3, 2, bmpframe::Fit::Centre}};
  for (const auto& a : asks) {
    bmpframe::Frame f;
    switch (bmpframe::read_frame(path, a.w, a.h, a.fit, &f)) {
      case bmpframe::Read::Ok:
        if (f.rgb.size() != static_cast<size_t>(a.w) * a.h * 3) __builtin_trap();
        break;
      case bmpframe::Read::WrongSize:
        if (f.iw <= 0 || f.ih <= 0 || !f.rgb.empty()) __builtin_trap();
        break;
      case bmpframe::Read::Bad:
        if (f.error.rfind(path + ": ", 0) != 0 || !f.rgb.empty()) __builtin_trap();
        break;
    }
  }
  return 0;
}
