// Fuzz target: the readers of what ffmpeg and ffprobe print (the probe report, loudnorm's
// report and normalisation type) and of the border detection's report file. The text of a child
// carries the source's own tags and keys, so any text must be read in one pass, without a crash,
// and text before the filter's own report never changes what is read from that report.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/filterlog.h"
#include "common/probe.h"
#include "refusal.h"

namespace {

const std::string REPORT =
    "[Parsed_loudnorm_0 @ 0x55d0c5a1c340] \n{\n"
    "\t\"input_i\" : \"-27.61\",\n\t\"input_tp\" : \"-5.00\",\n\t\"input_lra\" : \"6.30\",\n"
    "\t\"input_thresh\" : \"-38.02\",\n\t\"output_i\" : \"-16.02\",\n"
    "\t\"normalization_type\" : \"linear\",\n\t\"target_offset\" : \"0.02\"\n}\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  convlib::ProbeResult r;
  if (convlib::parse_probe(text, &r).empty() &&
      (r.w <= 0 || r.h <= 0 || r.sar <= 0 || (r.sound_end && !std::isfinite(*r.sound_end)) ||
       !std::isfinite(r.dur)))
    __builtin_trap();
  if (auto c = convlib::most_frequent_crop(text))
    if (c->w < 0 || c->h < 0 || c->x < 0 || c->y < 0) __builtin_trap();
  if (auto L = convlib::parse_loudnorm(text))
    if (!std::isfinite(L->input_i) || !std::isfinite(L->target_offset)) __builtin_trap();
  convlib::normalization_type(text);
  convlib::parse_sar(text);
  // The text as the keys and names of a source, before the filter's own last report.
  const std::string with_report = text + "\n" + REPORT;
  const auto L = convlib::parse_loudnorm(with_report);
  if (!L || L->input_i != -27.61 || L->target_offset != 0.02) __builtin_trap();
  if (convlib::normalization_type(with_report) != std::optional<std::string>("linear"))
    __builtin_trap();
  return 0;
}
