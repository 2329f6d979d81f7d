#pragma once
// Test fixtures for the QXM writer and commands: small BMP and WAV files, and a reader that
// takes a QXM movie file apart by the documented slot offsets.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxmfiles {

/// Writes a 24-bit BMP of W x H pixels from row-major R, G, B bytes.
void write_bmp(const std::string& path, int W, int H, const std::vector<uint8_t>& rgb);
/// The bytes of a hand-made BMP file: the 14-byte file header and a `dib`-byte info header
/// (12: the old OS/2 form; 40 or more: Windows) declaring w x h (h < 0: rows top-down), `bpp`
/// bits per pixel and `compression`, then `pixel_bytes` bytes of pixels (all 0x55).
std::string bmp_bytes(int w, int h, int bpp, uint32_t compression, uint32_t dib, size_t pixel_bytes);
/// The frame files that must never be taken for a picture of w x h (w, h >= 2), one per case:
/// {name, file bytes, what the reader says is wrong (after "画像を読めません (")}.
struct BadFrame {
  std::string name, bytes, why;
};
std::vector<BadFrame> bad_frames(int w, int h);

/// Reads an image as 8-bit RGB; empty when it cannot be read.
std::vector<uint8_t> read_rgb(const std::string& path, int* W, int* H);

/// Writes a WAV file with libsndfile in the given subtype (SF_FORMAT_PCM_U8, ...): one sample
/// frame per byte of `u8` (unsigned 8-bit values), the same value on every channel.
void write_wav(const std::string& path, const std::vector<uint8_t>& u8, int channels, int rate,
               int subtype);

/// Block offset of sound slot i and of picture slot k, from their closed forms.
int pcm_offset(int i);
int img_offset(int k);

/// The whole file as bytes.
std::vector<uint8_t> read_all(const std::string& path);

/// Sound bytes (slots 0..n-1) and picture bytes (slots 0..n-1) of block b of a movie file.
std::vector<uint8_t> block_sound(const std::vector<uint8_t>& file, size_t b, int n = 1310);
std::vector<uint8_t> block_picture(const std::vector<uint8_t>& file, size_t b, int n);

/// The stored sample bytes of a WAV file (libsndfile, raw); empty when it cannot be read.
std::vector<uint8_t> read_wav_raw(const std::string& path);

/// Makes a lossless clip with ffmpeg: `video` is a lavfi source (converted to RGB before
/// encoding, so flat colours stay exact), plus a 440 Hz sine when `sound`; `secs` long.
void make_clip(const std::string& path, const std::string& video, bool sound, double secs);

/// Checks a movie file against the frames and sound kept in `img`: nf + 1 blocks for the nf
/// frames; block b holds `encode` of frame b (the closing block no picture) and the WAV's
/// samples one block late; every tail reads Q5, `fmt`, 2, W, H, `fmt`, 1310. Returns nf.
size_t expect_movie_matches(const std::string& movie, const std::string& img, int W, int H,
                            uint8_t fmt,
                            const std::function<std::vector<uint8_t>(const uint8_t*, int, int)>& encode);

/// Runs of blanks and line ends squeezed to one blank (help texts wrap at any width).
std::string squeeze(const std::string& s);

/// Runs `QXMCONV key -h` and checks status 0, the usage line naming `prog`, and `texts` in
/// this order in the help (blanks squeezed).
void expect_help(const std::string& key, const std::string& prog,
                 const std::vector<std::string>& texts);

/// Deterministic pseudo-random bytes.
std::vector<uint8_t> noise(size_t n, uint32_t seed);

}  // namespace qxmfiles
