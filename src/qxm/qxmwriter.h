#pragma once
// The QXM movie file and its writer, shared by the SCREEN12 (qxm) and SCREEN8 (qxm8) commands.
// A movie file is nf + 1 blocks of FB bytes: interleaved sound and picture slots, then the tail.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/convlib.h"
#include "common/paths.h"
#include "common/soundstream.h"

namespace qxmconv {

constexpr int FB = 15360;                     ///< bytes per block (30 sectors of 512 bytes)
constexpr int LINES = 106;                    ///< interleave lines per block
constexpr int IMG_SLOTS = LINES * 128;        ///< 13568 picture slots per block
constexpr int PCM_INTER = LINES * 12;         ///< 1272 sound slots inside the interleave lines
constexpr int PCM_MAX = PCM_INTER + 58;       ///< 1330 sound slots per block
constexpr int SIG_OFS = 15349;                ///< offset of the 8-byte signature
constexpr int FMT_OFS = 15357;                ///< offset of the format byte
constexpr int LEN_OFS = 15358;                ///< offset of the 16-bit little-endian sample count
constexpr int FORMAT_VERSION = 2;             ///< signature byte 3

/// Format byte per shape key for SCREEN12 pictures: "A" 0, "B" 1.
extern const std::map<std::string, int> FMT;

/// Block offsets of the sound slots and the picture slots, each list ascending.
struct SlotMap {
  std::vector<int> pcm_pos;  ///< PCM_MAX offsets
  std::vector<int> img_pos;  ///< IMG_SLOTS offsets
};

/// The slot map of a block: 106 lines of 11 groups (1 sound + 11 picture bytes) and one group
/// (1 sound + 7 picture bytes), then 58 tail sound slots. Together they cover 0..14897 once.
SlotMap layout();

/// The sample bytes of a WAV file exactly as stored, read from the file as they are asked for.
/// Only 1 channel, 8-bit PCM and FS Hz pass; any other form, or a file that is not a readable
/// PCM WAV, ends the run with a message here, before any sample is read.
soundstream::Samples open_wav_u8(const std::string& path);

/// All the samples that open_wav_u8 gives for `path`, at once.
std::vector<uint8_t> read_wav_u8(const std::string& path);

/// Pixel converter: H rows x W columns x 3 channels (R, G, B) in, H x W bytes out, row-major.
/// It is called for several frames at once from different threads, so it must not keep state.
using PixelConv = std::function<std::vector<uint8_t>(const uint8_t* rgb, int W, int H)>;

/// Writes the movie file `out`: one block per frame file (read as 8-bit RGB, exactly W x H,
/// converted by `conv`) plus a closing block, the sound one block late. Frames are converted in
/// bounded batches on several threads and written in frame order, so the file is the same for
/// any thread count. Prints progress and the summary. The blocks go to a temporary file beside
/// `out` that takes its name only when complete: an error or a signal leaves an existing `out`
/// as it was and no temporary file.
void pack(const paths::FileList& files, const std::optional<std::string>& wav,
          const std::string& out, const std::string& asp, int W, int H, const PixelConv& conv,
          const std::map<std::string, int>& fmt_map = FMT);

/// Step 3 of both QXM commands: the frame files "img_*.bmp" of `x.img` in frame order, the step
/// line, then `pack` with the record's sound, output, shape and size. No frames: fatal.
void pack_frames(const convlib::Extracted& x, const std::string& step_line, const PixelConv& conv,
                 const std::map<std::string, int>& fmt_map);

}  // namespace qxmconv
