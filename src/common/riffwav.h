#pragma once
// Where the sound data of a RIFF WAVE file lies, as its chunks declare it: what both the check of
// the extracted sound and the packers' reader need beyond what libsndfile tells.
#include <cstdint>
#include <string>

namespace riffwav {

struct DataChunk {
  uint64_t at = 0;           ///< offset of the first "data" chunk's bytes
  uint64_t declared = 0;     ///< the size that chunk declares, in bytes
  uint64_t file_size = 0;    ///< bytes the file holds
  uint32_t block_align = 1;  ///< bytes per sample frame by the "fmt " chunk before it (1 if none)
};

enum class Found { Data, NotWave, NoData };

/// Walks the chunks of the file at `path` up to the first "data" chunk (chunks are padded to an
/// even length). NotWave when it cannot be read or is no RIFF WAVE file; NoData when the chunks
/// end before one. The file is closed when this returns.
Found find_data(const std::string& path, DataChunk* out);

}  // namespace riffwav
