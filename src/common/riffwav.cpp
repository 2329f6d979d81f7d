/*
 * Hops from chunk header to chunk header, noting the frame size on the way, until the sound data
 * is found.
 */
#include "common/riffwav.h"

#include <cstring>
#include <fstream>

namespace riffwav {

namespace {

uint32_t le(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

Found find_data(const std::string& path, DataChunk* out) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return Found::NotWave;
  in.seekg(0, std::ios::end);
  out->file_size = static_cast<uint64_t>(in.tellg());
  uint64_t pos = 12;
  for (;;) {
    unsigned char ch[8];
    // Seeking to an absolute position makes the walk independent of how much of a chunk was read;
    // a position past the end makes the next read fail, giving NoData.
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return Found::NoData;
    const uint64_t size = le(ch + 4, 4);
    pos += 8;
    if (std::memcmp(ch, "data", 4) == 0) {
      out->at = pos;
      out->declared = size;
      return Found::Data;
    }
    unsigned char fmt[14];
    if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 14 &&
        in.read(reinterpret_cast<char*>(fmt), 14)) {
      const uint32_t align = le(fmt + 12, 2);
      out->block_align = align ? align : 1;
    }
    // An odd size is followed by a pad byte: 5 advances by 6.
    pos += size + (size & 1);
  }
}

}  // namespace riffwav
