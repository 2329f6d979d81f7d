// Fuzz target: the readers of what ffmpeg and ffprobe print (the probe report, loudnorm's
// report and normalisation type, cropdetect's lines). The text of a child carries the source's
// own tags and file name, so any text must be read in one pass, without a crash.
#include <cstdint>
#include <string>

#include "common/filterlog.h"
#include "common/probe.h"
#include "refusal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  convlib::ProbeResult r;
  if (convlib::parse_probe(text, &r).empty() && (r.w <= 0 || r.h <= 0 || r.sar <= 0))
    __builtin_trap();
  if (auto c = convlib::most_frequent_crop(text))
    if (c->w < 0 || c->h < 0 || c->x < 0 || c->y < 0) __builtin_trap();
  convlib::parse_loudnorm(text);
  convlib::normalization_type(text);
  convlib::parse_sar(text);
  return 0;
}
