// Fuzz target: a layout file as both packers load and check it, then one block built with it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <string>

#include "common/paletted.h"
#include "common/paths.h"
#include "refusal.h"

namespace {

// Builds the folders once per process and returns their root. The process id in the name keeps
// fuzzers running side by side from overwriting each other's files.
std::string scratch() {
  static const std::string dir = [] {
    std::string d = "/tmp/qxm_fuzz_layout_" + std::to_string(::getpid());
    paths::make_dirs(d + "/with_size/frames");
    paths::make_dirs(d + "/no_size/frames");
    paths::write_file(d + "/with_size/size.txt", "124 108 64\r\n");
    return d;
  }();
  return dir;
}

// Takes one layout through loading, checking and two assembled blocks. With from_size the shape is
// left to size.txt, which lies beside the frames folder; otherwise aspect "A" is passed.
void try_kind(const paletted::PackerKind& k, const std::string& path, bool from_size) {
  try {
    const std::string frames = scratch() + (from_size ? "/with_size/frames" : "/no_size/frames");
    auto lay = paletted::load_layout(k, path);
    paletted::check_out_ext(k, "movie.QX9");
    auto bl = paletted::choose_shape(k, lay, path,
                                     from_size ? std::nullopt : std::optional<std::string>("A"),
                                     frames);
    paletted::check_block_layout(k, lay, bl);
    // A layout may declare huge sizes, so anything above 4194304 pixels or bytes stops here,
    // before the buffers below are allocated.
    if (bl.pixels > (1u << 22) || bl.frame_bytes > (1u << 22)) return;
    const std::string frame(bl.pixels + k.palette_bytes, '\x05');
    paletted::Sound snd;
    snd.lead = 3;
    snd.wav = "abcdefgh";
    // The frame's block and the closing block, as the packers stream them.
    const std::string lbytes(bl.pal_pos.size() + 3, '\x01'), pbytes(bl.pidx_pos.size() + 3, '\x02');
    std::vector<uint8_t> blk(bl.frame_bytes);
    int64_t apos = 0;
    // Pass 0 has a picture; pass 1 is the closing block, with a null picture and length 0.
    for (size_t b = 0; b < 2; ++b) {
      // The buffer is reused, so without clearing, the second block would start with bytes of the
      // first.
      std::fill(blk.begin(), blk.end(), 0);
      // The count depends on the block index because block_samples may be fractional, as 1.5 is in
      // a seed layout.
      const size_t n = paletted::block_sample_count(bl.block_samples, b);
      const auto* pic = b == 0 ? reinterpret_cast<const uint8_t*>(frame.data()) : nullptr;
      paletted::assemble_block(bl, blk.data(), snd, apos, n, lbytes, pbytes, pic,
                               pic ? bl.pixels : 0);
      apos += static_cast<int64_t>(n);
    }
  } catch (const fuzz::Refusal&) {
    // refused with a message: fine; any other exception escapes and is a finding
  }
}

}  // namespace

// Each input is tried four times: two packer kinds, each with and without size.txt.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch() + "/layout.json";
  paths::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  for (const auto* k : {&paletted::QX9, &paletted::QX6})
    for (bool from_size : {false, true}) try_kind(*k, path, from_size);
  return 0;
}
