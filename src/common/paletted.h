#pragma once
// What the QX9 and QX6 packers share: loading and checking a frame layout, the shape of the
// quantised frames, the position lists of the role letters, the signature, the sound slots,
// the assembly of a block and the streaming of the movie file. Where the two packers differ, a
// PackerKind says how.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/soundstream.h"

namespace paletted {

/// The rules in which the two packers differ.
struct PackerKind {
  const char* kind;      ///< "qx9" / "qx6": names the layout file in messages
  const char* magic;     ///< first two signature bytes, "Q9" / "Q6"
  const char* ext;       ///< extension the output must have, ".QX9" / ".QX6"
  size_t palette_bytes;  ///< palette bytes after the picture of a quantised frame: 192 / 768
  bool fmt_ofs_first;    ///< `fmt_ofs` is demanded right after loading (old-version message)
  bool size_advice;      ///< the size-mismatch message tells the quantiser's width and height
  bool fixed_counts;     ///< I = pixels, L = 192, N = 2, W+T = len_max (with len_min present)
  bool change_slots;     ///< P = pal_entries and L = 3 x P
  bool whole_samples;    ///< block_samples must be a whole number
  bool pixels_positive;  ///< `pixels` must be at least 1 (every frame holds a picture)
  bool hidden_frames;    ///< names beginning with a dot count as quantised frames too
};

extern const PackerKind QX9;
extern const PackerKind QX6;

/// A layout that passed every check of its packer, for the chosen shape.
struct BlockLayout {
  std::string path;              ///< the layout file, named in messages
  size_t frame_bytes = 0;        ///< block size
  size_t pixels = 0;             ///< picture bytes of a quantised frame
  std::string shape;             ///< shape key ("A", "B", or another key of `geom`)
  int W = 0, H = 0;              ///< picture size of the shape
  uint8_t fmt = 0;               ///< format byte of the shape
  size_t sig_ofs = 0, fmt_ofs = 0;
  double block_samples = 0;      ///< S: sound samples per block (QX9 allows a fraction)
  std::array<uint8_t, 8> sig{};  ///< magic, format byte, version, W and H little-endian
  std::vector<size_t> pcm_pos, pal_pos, pidx_pos, img_pos, n_pos;  ///< W+T, L, P, I, N
};

/// Reads the layout file of a packer as ASCII JSON; it must be an object that has `roles` and
/// `frame_bytes` (their values are checked later). Fatal with the lookup's not-found message
/// when it does not exist.
nlohmann::ordered_json load_layout(const PackerKind& k, const std::string& path);

/// Fatal unless the extension of `out`, upper-cased, is the packer's.
void check_out_ext(const PackerKind& k, const std::string& out);

/// Shape, W and H from `--aspect` or the quantiser's size.txt (beside the frames folder),
/// checked against `pixels` and size.txt. Returns a record with path, pixels, shape, W, H set.
BlockLayout choose_shape(const PackerKind& k, const nlohmann::ordered_json& lay,
                         const std::string& layout_path, const std::optional<std::string>& aspect,
                         const std::string& frames_dir);

/// `block_samples` of `lay` by the packer's rule (QX9: above 0 and at most 65535; QX6: a whole
/// number 1..65535); fatal, naming the key, otherwise. With `per_block` (the converters, which
/// take a frame rate from it) a value below 1, leaving blocks without a sample, is refused too.
double check_block_samples(const PackerKind& k, const nlohmann::ordered_json& lay,
                           const std::string& path, bool per_block = false);

/// Every layout check of the packer for `shape`, as the converter will run it on quantised
/// frames of W x H: fatal at the first failure, before any frame exists.
void check_layout_for(const PackerKind& k, const nlohmann::ordered_json& lay,
                      const std::string& path, const std::string& shape, int W, int H);

/// The remaining layout checks of the packer (format byte, version, signature and format
/// offsets, role counts, block_samples); fills the rest of `bl` and its position lists.
void check_block_layout(const PackerKind& k, const nlohmann::ordered_json& lay, BlockLayout& bl);

/// Every check of the packer up to the quantised frames, in its order: the layout file, the
/// output name, the shape and size.txt, then the rest of the layout. Fatal at the first failure.
BlockLayout prepare(const PackerKind& k, const std::string& layout_path, const std::string& out,
                    const std::optional<std::string>& aspect, const std::string& frames_dir);

/// The quantised frames `*.bin` of `dir` in frame-number order (names beginning with a dot only
/// when the packer counts them), checked before anything is written: fatal when there is none,
/// when a file cannot be read, or with `size_msg(path, size)` when a file is not `want` bytes
/// long. With a `check`, each file is read and `check(path, data)` may stop at it before the
/// next one is looked at. Only the names are kept.
paths::FileList check_frames(
    const PackerKind& k, const std::string& dir, size_t want,
    const std::function<std::string(const std::string&, size_t)>& size_msg,
    const std::function<void(const std::string&, const std::string&)>& check = nullptr);

/// The sound stream: `lead` samples of 128, then the WAV's samples, read from the file as the
/// blocks take them (a long lead-in or a long sound costs no memory).
using Sound = soundstream::Stream;

/// `lead` samples of silence, then the samples of `wav` when it is given and not empty. The WAV
/// is checked here, before anything is written.
Sound sound_stream(int64_t lead, const std::optional<std::string>& wav);

/// Samples of block b: trunc((b+1)*S) - trunc(b*S), so that k blocks hold trunc(k*S) in all.
size_t block_sample_count(double S, size_t b);

/// Writes n samples of `snd` from `apos` into the sound slots (a short slice is completed with
/// its last sample or 128, then every further slot repeats the last one) and n into the N bytes.
/// The blocks take their samples in order (`apos` never goes back).
void fill_sound(const BlockLayout& bl, uint8_t* blk, Sound& snd, int64_t apos, size_t n);

/// One block into `blk` (frame_bytes zero bytes): sound and sample count, `lbytes` into the L
/// offsets, `pbytes` into the P offsets, `picture` into the I offsets, signature, format byte.
void assemble_block(const BlockLayout& bl, uint8_t* blk, Sound& snd, int64_t apos, size_t n,
                    const std::string& lbytes, const std::string& pbytes, const uint8_t* picture,
                    size_t picture_len);

/// Writes the nf + 1 blocks to `out` one at a time, reading each quantised frame of `files` (all
/// `want` bytes long, checked by `check_frames`) when its block is made: block b has frame b's
/// picture (zeros in the closing block), the palette data that `palette_of(b, prev, lbytes,
/// pbytes)` gives for it from `prev` (frame b - 1, null in block 0), and the sound one block on.
/// Only two frames and one block are in memory at a time. Returns the file size.
size_t stream_movie(const BlockLayout& bl, const std::string& out,
                    const paths::FileList& files, size_t want, Sound& snd,
                    const std::function<void(size_t, const std::string*, std::string&,
                                             std::string&)>& palette_of);

/// The summary: the file line, the audio line (`audio_samples` WAV samples), `extra` lines,
/// and the reminder about contiguous clusters.
void print_summary(const BlockLayout& bl, const std::string& out, size_t nf, size_t file_size,
                   size_t audio_samples, const std::vector<std::string>& extra);

}  // namespace paletted
