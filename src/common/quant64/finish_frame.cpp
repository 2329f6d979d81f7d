/*
 * Turns an index picture and its palette into the frame's binary file, an optional comparison PNG
 * and a statistics row. finish_frame runs the chain for one frame: pixel assignment, make_outputs,
 * then write_outputs. make_outputs builds everything in memory, so a batch can be made in parallel
 * and written afterwards by the caller. No state is kept here between frames; the previous index
 * picture is passed in.
 */
#include "common/quant64/finish_frame.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/fatal.h"
#include "common/loop_pool.h"
#include "common/numtext.h"
#include "common/paths.h"
#include "common/quant64/palette_locked.h"
#include "common/quant64/pixel_assign.h"
#include "common/quant64/yjk_stats.h"

namespace quant64 {

// The width is a minimum, so frame 42 with ".bin" gives "000042.bin" and longer numbers keep all
// their digits. A 64-bit number needs at most 20 characters, which the buffer holds.
std::string frame_file_name(long long n, const std::string& ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld", n);
  return buf + ext;
}

// Starts from the row's text, not from the raw error, so the result can differ in its last digit
// from rounding the raw value once.
std::string de_shown(const std::string& de_text) {
  return fixed(std::strtod(de_text.c_str(), nullptr), 2);
}

std::string pad3(long long v) {
  std::string s = std::to_string(v);
  return s.size() < 3 ? std::string(3 - s.size(), ' ') + s : s;
}

namespace {

void put_code(uint8_t* px, int64_t code) {
  int64_t c5[3];
  code_to_rgb5(code, c5);
  for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(c5_to_c8(c5[c]));
}

// Source | gap | quantised | gap | YJK, every pixel repeated `s` times both ways, as PNG bytes.
std::string preview_png(const Rgb8& rgb, const std::vector<uint8_t>& idx,
                        const std::vector<int64_t>& codes, const std::vector<int32_t>& yjk, int s) {
  // The YJK part is w rounded down to a multiple of 4, and each gap is 2 pixels. With w = 10, w4
  // is 8 and pw is 32: the quantised part starts at 12 and the YJK part at 24.
  const int h = rgb.h, w = rgb.w, w4 = 4 * (w / 4), pw = 2 * w + w4 + 4;
  // One row buffer serves every line: the gap pixels are never overwritten, so they keep this
  // grey.
  std::vector<uint8_t> row(static_cast<size_t>(pw) * 3, 128);
  const size_t stride = static_cast<size_t>(pw) * s * 3;
  std::vector<uint8_t> img(stride * h * s);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      size_t i = static_cast<size_t>(y) * w + x;
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = rgb.px[i * 3 + c];
      put_code(&row[(w + 2 + x) * 3], codes[idx[i]]);
    }
    for (int x = 0; x < w4; ++x)
      put_code(&row[(2 * w + 4 + x) * 3], yjk[static_cast<size_t>(y) * w4 + x]);
    // Source line y owns s output lines; the first is widened pixel by pixel, the others are
    // copies of it.
    uint8_t* out = &img[static_cast<size_t>(y) * s * stride];
    for (int x = 0; x < pw; ++x)
      for (int r = 0; r < s; ++r)
        for (int c = 0; c < 3; ++c) out[(static_cast<size_t>(x) * s + r) * 3 + c] = row[x * 3 + c];
    for (int r = 1; r < s; ++r) std::copy_n(out, stride, out + r * stride);
  }
  std::string png;
  // The lambda captures nothing so that it can serve as the library's C callback; the target
  // string travels through ctx.
  auto append = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  // An empty string marks a failed encoding, which write_outputs turns into a fatal message.
  if (!stbi_write_png_to_func(append, &png, pw * s, h * s, 3, img.data(), static_cast<int>(stride)))
    png.clear();
  return png;
}

}  // namespace

FrameOutput make_outputs(const AssignedFrame& f, const FrameOptions& o) {
  return make_outputs(f.n, f.rgb, f.lab, f.codes, f.idx, f.cut, f.changed, o);
}

FrameOutput make_outputs(long long n, const Rgb8& rgb, const Lab& lab,
                         const std::vector<int64_t>& codes, const std::vector<uint8_t>& idx,
                         bool cut, long long changed, const FrameOptions& o) {
  FrameOutput out;
  // One byte per pixel, then three bytes of 0..31 per palette entry: a 4 x 2 picture with 16
  // entries takes 8 + 48 = 56 bytes.
  out.bin.assign(idx.begin(), idx.end());
  for (int64_t c : codes) {
    int64_t c5[3];
    code_to_rgb5(c, c5);
    for (int j = 0; j < 3; ++j) out.bin.push_back(static_cast<char>(c5[j]));
  }
  out.bin_path = paths::join(paths::join(o.out, "frames"), frame_file_name(n, ".bin"));

  // The quantised and the YJK pictures hold only 15-bit colours expanded to 8 bits, whose
  // Oklab values are the LAB15 rows of their codes.
  const size_t npx = idx.size();
  std::vector<double> q(npx * 3);
  // The lookup is unchecked, so every index must be below the number of codes.
  for (size_t i = 0; i < npx; ++i) std::copy_n(lab15(codes[idx[i]]), 3, &q[i * 3]);
  const double de_pal = mean_delta_lab(lab, q.data(), lab.w);
  const std::vector<int32_t> yjk = yjk_codes(rgb);
  std::vector<double> yl(yjk.size() * 3);
  for (size_t i = 0; i < yjk.size(); ++i) std::copy_n(lab15(yjk[i]), 3, &yl[i * 3]);
  // The YJK picture has no columns past the last multiple of 4, so its own row length is passed: 8
  // for a picture 10 wide.
  const double de_yjk = mean_delta_lab(lab, yl.data(), 4 * (lab.w / 4));

  // Without preview both PNG fields stay empty, and the empty path makes write_outputs skip the
  // image.
  if (o.preview) {
    out.png_path = paths::join(paths::join(o.out, "preview"), frame_file_name(n, ".png"));
    out.png = preview_png(rgb, idx, codes, yjk, o.preview_scale);
  }
  out.row = StatsRow{n, cut ? 1 : 0, changed, fixed(de_pal, 3), fixed(de_yjk, 3)};
  return out;
}

std::vector<FrameOutput> make_outputs(const std::vector<AssignedFrame>& frames,
                                      const FrameOptions& o) {
  // Sized beforehand so that each task fills only its own slots, which needs no lock and keeps
  // list order.
  std::vector<FrameOutput> out(frames.size());
  loop_pool::parallel_for(frames.size(), 1, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) out[i] = make_outputs(frames[i], o);
  });
  return out;
}

// The frame file goes first, so it is already on disk when the image fails.
void write_outputs(const FrameOutput& out) {
  if (!paths::write_file(out.bin_path, out.bin)) fatal(out.bin_path + ": 書き込めません");
  if (!out.png_path.empty() && (out.png.empty() || !paths::write_file(out.png_path, out.png)))
    fatal(out.png_path + ": 比較画像を書き込めません");
}

std::pair<std::vector<uint8_t>, StatsRow> finish_frame(long long n, const Rgb8& rgb, const Lab& lab,
                                                       const std::vector<int64_t>& codes, bool cut,
                                                       long long changed, const FrameOptions& o,
                                                       const std::vector<uint8_t>* prev_idx,
                                                       const std::vector<uint8_t>* allowed) {
  // An empty dither space means "linear".
  std::vector<uint8_t> idx =
      assign_pixels(lab, codes_to_lab(codes), o.dither, o.strength, prev_idx, o.hysteresis,
                    allowed, o.dither_space.empty() ? "linear" : o.dither_space);
  const FrameOutput out = make_outputs(n, rgb, lab, codes, idx, cut, changed, o);
  write_outputs(out);
  // The indices are moved out only here, after make_outputs has read them.
  return {std::move(idx), out.row};
}

}  // namespace quant64
