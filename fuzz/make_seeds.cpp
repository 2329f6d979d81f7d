// Writes starting inputs for the fuzz targets: the built-in layouts, two small layouts that
// pass every check, and a few WAV files.
#include <sndfile.h>

#include <cstdio>
#include <string>

#include "common/layout_embed.h"
#include "common/paths.h"

namespace {

// Writes the bytes as they are, without sample conversion, so the format decides how many samples
// they make. If the file can't be opened, that seed is left out and the program goes on.
void wav(const std::string& path, int rate, int ch, int format, const std::string& raw) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = ch;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return;
  sf_write_raw(f, raw.data(), static_cast<sf_count_t>(raw.size()));
  sf_close(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_seeds LAYOUT_DIR WAV_DIR [SIZE_DIR]\n");
    return 2;
  }
  const std::string ld = argv[1], wd = argv[2];
  paths::make_dirs(ld);
  paths::make_dirs(wd);
  using layout_embed::layout_text;
  const auto& all = layout_embed::LAYOUTS();
  paths::write_file(ld + "/qx9.json", layout_text(all["qx9"]));
  paths::write_file(ld + "/qx6.json", layout_text(all["qx6"]));
  // The roles string has one letter per byte of the block: 1 + 192 + 4 + 8 + 1 + 2 = 208, equal to
  // frame_bytes. The X run starts at 197 and F stands at 205, matching sig_ofs and fmt_ofs.
  // Changing one part means recounting the others.
  paths::write_file(ld + "/small9.json",
                    "{\"frame_bytes\": 208, \"pixels\": 4, \"geom\": {\"A\": [2, 2]}, \"sig_ofs\": 197, "
                    "\"fmt_ofs\": 205, \"fmt\": {\"A\": 1}, \"version\": 2, \"block_samples\": 1.5, "
                    "\"len_min\": 1, \"len_max\": 1, \"roles\": \"W" + std::string(192, 'L') +
                        "IIIIXXXXXXXXFNN\"}");
  paths::write_file(ld + "/small6.json",
                    "{\"frame_bytes\": 20, \"pixels\": 4, \"geom\": {\"A\": [2, 2]}, \"sig_ofs\": 9, "
                    "\"fmt_ofs\": 17, \"fmt\": {\"A\": 1}, \"version\": 2, \"pal_entries\": 1, "
                    "\"block_samples\": 2, \"roles\": \"WPLLLIIIIXXXXXXXXFNN\"}");
  wav(wd + "/u8.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "abcdefgh");
  wav(wd + "/s16_stereo.wav", 15700, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "abcdefgh");
  // Six bytes make two whole 24-bit samples; the length has to be a multiple of the frame size.
  wav(wd + "/s24.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "abcdef");
  wav(wd + "/float.wav", 15700, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "abcdefgh");
  // Two frames of three 16-bit channels, 12 bytes in all.
  wav(wd + "/wavex.wav", 44100, 3, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, "abcdefghijkl");
  if (argc > 3) {
    const std::string sd = argv[3];
    paths::make_dirs(sd);
    paths::write_file(sd + "/a.txt", "124 108 64\r\n");
    paths::write_file(sd + "/b.txt", "144 93 256\r\n");
    // An unusual spelling: a plus sign, leading zeros, a tab, only two numbers and no line end.
    paths::write_file(sd + "/odd.txt", "+0124\t0108");
  }
  return 0;
}
