#pragma once
// Looking at the source before extraction: size and aspect, loudness, burnt-in borders.
#include <gmpxx.h>

#include <optional>
#include <string>
#include <vector>

namespace convlib {

struct ProbeResult {
  long w = 0, h = 0;      ///< first video stream's size in stored pixels
  mpq_class sar = 1;      ///< sample aspect ratio, 1 when not reported
  double dur = 0.0;       ///< container duration in seconds, 0 when not reported
};

/// ffprobe of the input; fatal when ffprobe fails or reports no usable video stream.
ProbeResult probe(const std::string& path);

/// Measures loudness with ffmpeg's loudnorm and returns the second-pass filter text, or absent
/// when the measurement failed. Prints the measured line on success.
std::optional<std::string> loudnorm_filter(const std::vector<std::string>& src_args, double target,
                                           double tp = -1.0, double lra = 11.0);

struct CropRect {
  long w = 0, h = 0, x = 0, y = 0;
};

/// Runs cropdetect on a 20 s window and returns the rectangle seen most often, or absent.
std::optional<CropRect> detect_crop(const std::string& path, double dur, std::optional<double> ss,
                                    std::optional<double> t);

}  // namespace convlib
