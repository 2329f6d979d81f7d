#include "qxm_files.h"

#include <sndfile.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qxmfiles {

void write_bmp(const std::string& path, int W, int H, const std::vector<uint8_t>& rgb) {
  if (!stbi_write_bmp(path.c_str(), W, H, 3, rgb.data())) throw std::runtime_error("bmp " + path);
}

std::vector<uint8_t> read_rgb(const std::string& path, int* W, int* H) {
  int n = 0;
  uint8_t* p = stbi_load(path.c_str(), W, H, &n, 3);
  if (!p) return {};
  std::vector<uint8_t> v(p, p + static_cast<size_t>(*W) * *H * 3);
  stbi_image_free(p);
  return v;
}

void write_wav(const std::string& path, const std::vector<uint8_t>& u8, int channels, int rate,
               int subtype) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("wav " + path + ": " + sf_strerror(nullptr));
  std::vector<short> s;
  for (uint8_t v : u8)
    for (int c = 0; c < channels; ++c) s.push_back(static_cast<short>((v - 128) * 256));
  if (!s.empty()) sf_writef_short(f, s.data(), static_cast<sf_count_t>(u8.size()));
  sf_close(f);
}

int pcm_offset(int i) { return i < 1272 ? 140 * (i / 12) + 12 * (i % 12) : 14840 + (i - 1272); }

int img_offset(int k) {
  const int L = k / 128, m = k % 128;
  return m < 121 ? 140 * L + 12 * (m / 11) + 1 + m % 11 : 140 * L + 133 + (m - 121);
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> block_sound(const std::vector<uint8_t>& file, size_t b, int n) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = file.at(b * 15360 + pcm_offset(i));
  return v;
}

std::vector<uint8_t> block_picture(const std::vector<uint8_t>& file, size_t b, int n) {
  std::vector<uint8_t> v(n);
  for (int k = 0; k < n; ++k) v[k] = file.at(b * 15360 + img_offset(k));
  return v;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

}  // namespace qxmfiles
