/*
 * Makes the input files for the converter tests and checks the movies that come out. BMP, WAV and
 * clip writers throw when they fail, while the readers return an empty vector, so a test has to
 * notice that itself. Sound and picture bytes are interleaved in blocks of 15360 bytes; pcm_offset
 * and img_offset map an index to its place, and block_sound and block_picture collect the bytes
 * through them. expect_movie_matches builds the expected blocks from the extracted pictures and
 * sound and compares them with the movie.
 */
#include "qxm_files.h"

#include "common/paths.h"
#include "test_util.h"

#include <gtest/gtest.h>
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

// The header fields and the number of pixel bytes are independent, so a header can promise more
// than the file holds. The 12-byte header has no compression field, and `compression` is then
// ignored.
std::string bmp_bytes(int w, int h, int bpp, uint32_t compression, uint32_t dib,
                      size_t pixel_bytes) {
  std::string b;
  // Writes the low n bytes of v, lowest first: put(0x1234, 2) gives 34 12.
  const auto put = [&b](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 255);
  };
  b += "BM";
  put(14 + dib + pixel_bytes, 4);
  put(0, 4);
  put(14 + dib, 4);
  put(dib, 4);
  if (dib == 12) {
    put(static_cast<uint16_t>(w), 2);
    put(static_cast<uint16_t>(h), 2);
    put(1, 2);
    put(bpp, 2);
  } else {
    put(static_cast<uint32_t>(w), 4);
    // A negative height keeps its two's complement bits, which marks a picture stored from the top
    // row down.
    put(static_cast<uint32_t>(h), 4);
    put(1, 2);
    put(bpp, 2);
    put(compression, 4);
    // 20 header bytes are written by now. The subtraction is unsigned, so a dib other than 12 must
    // be at least 20.
    b.append(dib - 20, '\0');
  }
  b.append(pixel_bytes, '\x55');
  return b;
}

std::vector<BadFrame> bad_frames(int w, int h) {
  // Rows are padded to 4 bytes; the last row needs no padding.
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
  // For 5 x 2 pixels the stride is 16 and need is 16 + 15 = 31.
  const size_t need = stride * static_cast<size_t>(h - 1) + static_cast<size_t>(w) * 3;
  const auto cut = [&](size_t have) {
    return "途中で切れています。" + std::to_string(w) + "x" + std::to_string(h) + " の画素に " +
           std::to_string(need) + " バイト必要ですが " + std::to_string(have) + " バイトしかありません";
  };
  // Strings that contain zero bytes are given with their length; the TGA header starts with one
  // and would otherwise become an empty string.
  std::vector<BadFrame> v = {
      // 54 bytes that declare 16384 x 43690 pixels (2 GB) and hold none
      {"huge_header", bmp_bytes(16384, 43690, 24, 0, 40, 0),
       "途中で切れています。16384x43690 の画素に 2147450880 バイト必要ですが 0 バイトしかありません"},
      {"cut", bmp_bytes(w, h, 24, 0, 40, need / 2), cut(need / 2)},
      {"one_byte_short", bmp_bytes(w, h, 24, 0, 40, need - 1), cut(need - 1)},
      {"top_down_cut", bmp_bytes(w, -h, 24, 0, 40, stride), cut(stride)},
      {"rle8", bmp_bytes(w, h, 8, 1, 40, need), "8 ビットの BMP です (24 ビットのみ)"},
      {"bitfields24", bmp_bytes(w, h, 24, 3, 40, need), "圧縮された BMP です (24 ビット非圧縮のみ)"},
      {"png_named_bmp", std::string("\x89PNG\r\n\x1a\n") + std::string(64, '\0'), "BMP ではありません"},
      {"tga_named_bmp",
       std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x80\0\x80\0\x18\0", 18) + std::string(64, '\0'),
       "BMP ではありません"},
      {"psd_named_bmp", "8BPS" + std::string(64, '\0'), "BMP ではありません"},
      {"header_only", bmp_bytes(w, h, 24, 0, 40, 0).substr(0, 30), "ヘッダが途中で切れています"},
      {"unknown_header", bmp_bytes(w, h, 24, 0, 64, need), "BMP のヘッダの形 (64 バイト) が違います"},
      {"no_width", bmp_bytes(0, h, 24, 0, 40, need), "BMP の大きさが 0x" + std::to_string(h) + " です"},
  };
  // Twice `need` is more than even 32 bits per pixel take, so the depth is the only reason to
  // refuse these.
  for (int bpp : {1, 4, 8, 16, 32})
    v.push_back({"bits" + std::to_string(bpp), bmp_bytes(w, h, bpp, 0, 40, need * 2),
                 std::to_string(bpp) + " ビットの BMP です (24 ビットのみ)"});
  return v;
}

std::vector<uint8_t> read_rgb(const std::string& path, int* W, int* H) {
  int n = 0;
  uint8_t* p = stbi_load(path.c_str(), W, H, &n, 3);
  if (!p) return {};
  std::vector<uint8_t> v(p, p + static_cast<size_t>(*W) * *H * 3);
  stbi_image_free(p);
  return v;
}

// Each 8-bit value is widened and copied to all channels: 128 becomes 0, 0 becomes -32768 and 255
// becomes 32512.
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
  // The count is in frames, not samples, so it does not depend on the channels.
  if (!s.empty()) sf_writef_short(f, s.data(), static_cast<sf_count_t>(u8.size()));
  sf_close(f);
}

// The first 1272 samples sit 12 bytes apart, 12 to a line of 140 bytes (sample 13 is at 152 - 0 =
// 140 + 12); the rest follow without gaps from 14840 = 106 * 140.
int pcm_offset(int i) { return i < 1272 ? 140 * (i / 12) + 12 * (i % 12) : 14840 + (i - 1272); }

// A line holds 128 picture bytes: 11 runs of 11, each after a sound byte, then 7 after the twelfth
// sound byte. Byte 0 is at 1, byte 11 at 13, byte 121 at 133 and byte 128 at 141.
int img_offset(int k) {
  const int L = k / 128, m = k % 128;
  return m < 121 ? 140 * L + 12 * (m / 11) + 1 + m % 11 : 140 * L + 133 + (m - 121);
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// at() throws if the file is too short for the block.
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

std::vector<uint8_t> read_wav_raw(const std::string& path) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  // One byte per sample, which fits 8-bit sound.
  std::vector<uint8_t> v(static_cast<size_t>(info.frames) * info.channels);
  sf_count_t got = v.empty() ? 0 : sf_read_raw(f, v.data(), static_cast<sf_count_t>(v.size()));
  sf_close(f);
  v.resize(static_cast<size_t>(got));
  return v;
}

void make_clip(const std::string& path, const std::string& video, bool sound, double secs) {
  const std::string d = std::to_string(secs);
  std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                  "lavfi", "-t", d, "-i", video + ",format=rgb24"};
  if (sound)
    for (const char* a : {"-f", "lavfi", "-t", d.c_str(), "-i", "sine=frequency=440:sample_rate=44100",
                          "-c:a", "pcm_s16le"})
      cmd.push_back(a);
  // FFV1 is lossless, so the encoder adds no loss to the pictures.
  for (const char* a : {"-c:v", "ffv1", "-pix_fmt", "bgr0"}) cmd.push_back(a);
  cmd.push_back(path);
  auto r = testutil::run_prog(cmd);
  if (r.status != 0) throw std::runtime_error("ffmpeg: " + r.err);
}

size_t expect_movie_matches(const std::string& movie, const std::string& img, int W, int H,
                            uint8_t fmt,
                            const std::function<std::vector<uint8_t>(const uint8_t*, int, int)>& encode) {
  const std::vector<std::string> frames = paths::numbered_files(img, "img_", ".bmp");
  const std::vector<uint8_t> f = read_all(movie);
  const size_t nf = frames.size();
  EXPECT_GT(nf, 0u);
  EXPECT_EQ(f.size(), (nf + 1) * 15360);
  // Stops here because the loop below indexes the file by block.
  if (f.size() != (nf + 1) * 15360) return nf;
  // One block of silence comes first, so the sound runs a block late: block 1 carries the first
  // 1310 bytes of the WAV.
  std::vector<uint8_t> stream(1310, 0x80);
  const std::string wav = paths::join(img, "img.wav");
  if (paths::exists(wav)) {
    std::vector<uint8_t> s = read_wav_raw(wav);
    EXPECT_FALSE(s.empty());
    stream.insert(stream.end(), s.begin(), s.end());
  }
  const std::vector<uint8_t> tail = {'Q', '5', fmt, 2, static_cast<uint8_t>(W), 0,
                                     static_cast<uint8_t>(H), 0, fmt, 0x1E, 0x05};
  for (size_t b = 0; b <= nf; ++b) {
    // Bytes past the encoded picture stay zero, and the extra block after the last frame has a
    // picture of zeros only. encode must not return more than 13568 bytes.
    std::vector<uint8_t> want_pic(13568, 0);
    if (b < nf) {
      int w = 0, h = 0;
      std::vector<uint8_t> rgb = read_rgb(frames[b], &w, &h);
      EXPECT_EQ(w, W);
      EXPECT_EQ(h, H);
      std::vector<uint8_t> px = encode(rgb.data(), W, H);
      std::copy(px.begin(), px.end(), want_pic.begin());
    }
    EXPECT_EQ(block_picture(f, b, 13568), want_pic) << movie << " block " << b;
    std::vector<uint8_t> want_snd(1310);
    const size_t start = b * 1310;
    // With 2000 bytes of sound, block 2 has 690 left and repeats the last one 620 times; block 3
    // is all 0x80.
    const size_t have = start < stream.size() ? std::min<size_t>(1310, stream.size() - start) : 0;
    for (size_t j = 0; j < 1310; ++j)
      want_snd[j] = j < have ? stream[start + j] : (have ? stream[start + have - 1] : 0x80);
    EXPECT_EQ(block_sound(f, b), want_snd) << movie << " block " << b;
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + b * 15360 + 15349, f.begin() + (b + 1) * 15360),
              tail)
        << movie << " block " << b;
  }
  return nf;
}

// Leading blanks vanish and one trailing blank may stay: "a\n  b " becomes "a b ".
std::string squeeze(const std::string& s) {
  std::string o;
  for (char c : s) {
    const bool ws = c == ' ' || c == '\n';
    if (ws && (o.empty() || o.back() == ' ')) continue;
    o += ws ? ' ' : c;
  }
  return o;
}

void expect_help(const std::string& key, const std::string& prog,
                 const std::vector<std::string>& texts) {
  auto r = testutil::run_qxm({key, "-h"});
  EXPECT_EQ(r.status, 0) << key;
  const std::string help = squeeze(r.out);
  EXPECT_NE(help.find("usage: " + prog + " "), std::string::npos) << help;
  size_t at = 0;
  for (const auto& t : texts) {
    const size_t p = help.find(t, at);
    EXPECT_NE(p, std::string::npos) << key << ": " << t << "\n" << help;
    // The position moves only on a match, so one missing text does not hide the later ones.
    if (p != std::string::npos) at = p + t.size();
  }
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // A state of 0 would stay 0 for ever; the + 1 keeps seed 0 away from it. The same seed gives the
  // same bytes.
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
