#pragma once
// Real frames for the quantiser tests: moving test patterns with scene changes, made by ffmpeg's
// lavfi sources as 144 x 93 BMP files, once per test program.
#include <string>
#include <vector>

#include "common/quant64/colour.h"

namespace qtest {

/// A folder of frames img_00001.bmp ...: 20 frames of testsrc2, 15 of mandelbrot (a scene cut),
/// then 10 of testsrc2 with shifted hue (another cut). Made once; the path is returned.
const std::string& movie_frames();
/// The same frames loaded as pictures (144 x 93).
const std::vector<quant64::Rgb8>& movie_pictures();
/// Runs ffmpeg with the given arguments (after "-hide_banner -loglevel error -y"); true on
/// success.
bool ffmpeg(const std::vector<std::string>& args);
/// Reads a whole file ("" when it cannot be read).
std::string slurp(const std::string& path);

}  // namespace qtest
