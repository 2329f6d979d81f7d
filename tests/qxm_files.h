#pragma once
// Test fixtures for the QXM writer and commands: small BMP and WAV files, and a reader that
// takes a QXM movie file apart by the documented slot offsets.
#include <cstdint>
#include <string>
#include <vector>

namespace qxmfiles {

/// Writes a 24-bit BMP of W x H pixels from row-major R, G, B bytes.
void write_bmp(const std::string& path, int W, int H, const std::vector<uint8_t>& rgb);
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

/// Deterministic pseudo-random bytes.
std::vector<uint8_t> noise(size_t n, uint32_t seed);

}  // namespace qxmfiles
