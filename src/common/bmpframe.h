#pragma once
// Frame files as the frame pass writes them: uncompressed 24-bit BMP. The header is read and
// checked against the file's length before any pixel memory is reserved, so a file of any
// content costs at most the picture that the caller asked for.
#include <cstdint>
#include <string>
#include <vector>

namespace bmpframe {

/// How a frame file's size must relate to the size the caller wants.
enum class Fit {
  Exact,   ///< exactly w x h
  Centre,  ///< at least w x h; its centred w x h window is taken
};

/// What read_frame found.
enum class Read {
  Ok,        ///< `rgb` holds h rows of w pixels R, G, B
  WrongSize, ///< a valid frame file of another size: `iw` x `ih` tell its size
  Bad,       ///< not a readable frame file: `error` names the file and what is wrong
};

struct Frame {
  int64_t iw = 0, ih = 0;    ///< the size that the file declares (valid from WrongSize on)
  std::vector<uint8_t> rgb;  ///< the w x h window, row-major, top row first, R G B per pixel
  std::string error;         ///< for Bad: "PATH: 画像を読めません (why)"
};

/// Reads the frame file at `path` as a w x h picture by `fit`. Only an uncompressed 24-bit BMP
/// (bottom-up or top-down rows, rows padded to 4 bytes) that holds every byte of its pixels is
/// taken; nothing but the window's rows is read or kept in memory.
Read read_frame(const std::string& path, int w, int h, Fit fit, Frame* out);

}  // namespace bmpframe
