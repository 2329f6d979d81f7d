#pragma once
// The paletted packers' sound reader: any 8- or 16-bit PCM WAV at 15700 Hz, mixed down to
// unsigned 8-bit mono. (The QXM writer has a stricter reader of its own.)
#include <optional>
#include <string>

#include "common/soundstream.h"

namespace packwav {

/// The samples of the WAV file at `path`, one unsigned byte per sample frame, in file order,
/// read from the file as they are asked for. Demands exactly 15700 Hz and 8- or 16-bit integer
/// PCM; fatal (status 1) otherwise. The file is checked here, before any sample is read.
soundstream::Samples open_wav_u8(const std::string& path);

/// All the samples that open_wav_u8 gives for `path`, at once.
std::string read_wav_u8(const std::string& path);

/// Raw little-endian PCM data of `ch` channels and `sw` (1 or 2) bytes per sample as u8 mono:
/// 16-bit v becomes (v >> 8) + 128, channels are averaged rounding down. Absent when 16-bit
/// data has an odd number of bytes.
std::optional<std::string> pcm_to_u8(const std::string& raw, int ch, int sw);

}  // namespace packwav
