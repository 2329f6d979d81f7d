#pragma once
// The first half of every conversion: decide shape, crop and paths, then have ffmpeg write the
// frames and the sound into a fresh work folder.
#include <optional>
#include <string>

#include "common/argparse.h"
#include "common/convlib.h"

namespace convlib {

/// Prints steps 1 and 2 of `steps`, writes img/img_%05d.bmp and img/img.wav into the work
/// folder and returns where everything is. `fps` absent means PCM_HZ / BLOCK_SAMPLES.
Extracted extract(const Args& a, const std::string& ext, int steps,
                  std::optional<double> fps = std::nullopt, int fs = FS, bool msx_name = true);

/// The converters' last steps: removes the work folder (only what this run created) unless
/// --keep was given, then prints "完成: " and the movie file's path.
void finish_conversion(const Args& a, const Extracted& x);

/// The normalisation type that ffmpeg's loudnorm reported in `err_text`
/// ("normalization_type": "dynamic"), or absent when it reported none.
std::optional<std::string> normalization_type(const std::string& err_text);

}  // namespace convlib
