// Fuzz target: the packers' WAV reader on arbitrary file contents.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/packwav.h"
#include "common/paths.h"
#include "refusal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/qxm_fuzz_wav_" + std::to_string(::getpid()) + ".wav";
  paths::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  try {
    std::string s = packwav::read_wav_u8(path);
    if (s.size() > size) __builtin_trap();  // never more samples than bytes
  } catch (const fuzz::Refusal&) {
    // refused with a message: fine; any other exception escapes and is a finding
  }
  return 0;
}
