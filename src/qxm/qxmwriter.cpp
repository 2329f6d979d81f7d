#include "qxm/qxmwriter.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/bmpframe.h"
#include "common/convlib.h"
#include "common/fatal.h"
#include "common/loop_pool.h"
#include "common/numtext.h"
#include "common/outfile.h"
#include "common/paths.h"
#include "common/soundstream.h"
#include "common/stop.h"

namespace qxmconv {

const std::map<std::string, int> FMT = {{"A", 0}, {"B", 1}};

SlotMap layout() {
  SlotMap m;
  m.pcm_pos.reserve(PCM_MAX);
  m.img_pos.reserve(IMG_SLOTS);
  int o = 0;
  for (int line = 0; line < LINES; ++line) {
    for (int g = 0; g < 11; ++g) {
      m.pcm_pos.push_back(o);
      for (int i = 1; i <= 11; ++i) m.img_pos.push_back(o + i);
      o += 12;
    }
    m.pcm_pos.push_back(o);
    for (int i = 1; i <= 7; ++i) m.img_pos.push_back(o + i);
    o += 8;
  }
  // The last 58 sound slots lie side by side, from 14840 to 14897.
  for (int i = 0; i < PCM_MAX - PCM_INTER; ++i) m.pcm_pos.push_back(o + i);
  if (static_cast<int>(m.img_pos.size()) != IMG_SLOTS || o != 140 * LINES ||
      m.pcm_pos.back() >= SIG_OFS)
    fatal("QXM のブロック配置が壊れています");
  return m;
}

namespace {

// Bytes per sample of the PCM subtypes a WAV file can hold; 0 for every other encoding.
int pcm_width(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
      return 4;
    default:
      return 0;
  }
}

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Samples of the WAV read at a time.
constexpr uint64_t WAV_PIECE = 1 << 16;

}  // namespace

soundstream::Samples open_wav_u8(const std::string& path) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  std::shared_ptr<SNDFILE> sf(sf_open(path.c_str(), SFM_READ, &info), SndCloser());
  if (!sf) fatal("WAV ファイルを読めません: " + path + " (" + sf_strerror(nullptr) + ")");
  int major = info.format & SF_FORMAT_TYPEMASK;
  int width = pcm_width(info.format);
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || width == 0)
    fatal("PCM の WAV ファイルではありません: " + path);
  if (info.channels != 1 || width != 1 || info.samplerate != convlib::FS)
    fatal("WAV は " + std::to_string(convlib::FS) + "Hz 8bit モノラルにしてください: " + path);
  // One byte per sample frame: the stored bytes are the samples, read a piece at a time.
  const auto total = static_cast<uint64_t>(std::max<sf_count_t>(info.frames, 0));
  soundstream::Source source = [sf, left = total](std::string& piece) mutable {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(left, WAV_PIECE)));
    const auto n = static_cast<sf_count_t>(piece.size());
    if (sf_read_raw(sf.get(), &piece[0], n) != n) return false;
    left -= piece.size();
    return true;
  };
  return soundstream::Samples(total, std::move(source), "WAV ファイルが途中で切れています: " + path);
}

std::vector<uint8_t> read_wav_u8(const std::string& path) {
  soundstream::Samples s = open_wav_u8(path);
  std::vector<uint8_t> data(static_cast<size_t>(s.size()));
  s.read(0, data.size(), data.data());
  return data;
}

namespace {

// Frames read and converted at a time, spread over the threads; their blocks are then written
// in frame order. Bounds the memory to this many pictures, however long the movie is.
constexpr size_t BATCH = 64;

// One frame file read as 8-bit RGB and converted, or what is wrong with it. Runs on any thread.
struct Converted {
  std::vector<uint8_t> px;
  std::string error;  // empty when px holds the frame's bytes
};

void convert_frame(const std::string& path, int W, int H, const PixelConv& conv, Converted& c) {
  c.px.clear();
  c.error.clear();
  bmpframe::Frame f;
  const bmpframe::Read r = bmpframe::read_frame(path, W, H, bmpframe::Fit::Exact, &f);
  if (r == bmpframe::Read::Bad) {
    c.error = f.error;
  } else if (r == bmpframe::Read::WrongSize) {
    c.error = path + ": 大きさ " + std::to_string(f.iw) + "x" + std::to_string(f.ih) + " が " +
              std::to_string(W) + "x" + std::to_string(H) + " と違います";
  } else {
    c.px = conv(f.rgb.data(), W, H);
    if (c.px.size() != static_cast<size_t>(W) * H) c.error = path + ": 変換結果の大きさが合いません";
  }
}

}  // namespace

void pack(const paths::FileList& files, const std::optional<std::string>& wav,
          const std::string& out, const std::string& asp, int W, int H, const PixelConv& conv,
          const std::map<std::string, int>& fmt_map) {
  const SlotMap slots = layout();
  const long npix = static_cast<long>(W) * H;
  if (W <= 0 || H <= 0 || npix > IMG_SLOTS || W % 4 != 0)
    fatal("画像の大きさ " + std::to_string(W) + "x" + std::to_string(H) +
          " は QXM に入りません (画素数 " + std::to_string(IMG_SLOTS) +
          " 以下、幅は 4 の倍数)");
  auto fmt_it = fmt_map.find(asp);
  if (fmt_it == fmt_map.end()) fatal("形の記号が違います: " + asp);
  const int S = convlib::BLOCK_SAMPLES;

  // The sound stream: one silent block of lead-in, then the WAV's samples, read as the blocks
  // take them. The WAV is checked here, before the movie file is opened.
  soundstream::Stream audio;
  audio.lead = S;
  if (wav && !wav->empty()) audio.wav = open_wav_u8(*wav);
  const uint64_t m = audio.wav.size();

  const uint8_t fmt = static_cast<uint8_t>(fmt_it->second);
  const uint8_t sig[8] = {'Q',
                          '5',
                          fmt,
                          FORMAT_VERSION,
                          static_cast<uint8_t>(W & 0xFF),
                          static_cast<uint8_t>(W >> 8),
                          static_cast<uint8_t>(H & 0xFF),
                          static_cast<uint8_t>(H >> 8)};

  const size_t nf = files.size();
  convlib::OutFile file = convlib::open_out(out);
  std::vector<uint8_t> blk(FB);
  std::vector<Converted> batch(std::min(nf, BATCH));

  // Block b: its share of the sound, the picture `px` (none in the closing block), the tail.
  const auto write_block = [&](size_t b, const uint8_t* px) {
    std::fill(blk.begin(), blk.end(), 0);
    // Sound: this block's share of the stream, a short share padded with its own last byte.
    uint8_t share[S];
    const size_t have = audio.read(static_cast<int64_t>(b) * S, S, share);
    const uint8_t pad = have ? share[have - 1] : 0x80;
    for (size_t j = 0; j < static_cast<size_t>(S); ++j)
      blk[slots.pcm_pos[j]] = j < have ? share[j] : pad;
    if (px)
      for (long k = 0; k < npix; ++k) blk[slots.img_pos[k]] = px[k];
    std::memcpy(&blk[SIG_OFS], sig, sizeof sig);
    blk[FMT_OFS] = fmt;
    blk[LEN_OFS] = static_cast<uint8_t>(S % 256);
    blk[LEN_OFS + 1] = static_cast<uint8_t>(S / 256);
    convlib::write_out(file, blk.data(), FB);
    if (b % 50 == 0 || b == nf)
      convlib::show_progress("\r  " + std::to_string(b + 1) + "/" + std::to_string(nf + 1));
  };

  for (size_t first = 0; first < nf; first += BATCH) {
    const size_t count = std::min(BATCH, nf - first);
    loop_pool::parallel_for(count, 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) convert_frame(files.path(first + i), W, H, conv, batch[i]);
    });
    // In frame order: a bad frame stops the run after the blocks before it.
    for (size_t i = 0; i < count; ++i) {
      if (!batch[i].error.empty()) fatal(batch[i].error);
      write_block(first + i, batch[i].px.data());
    }
  }
  write_block(nf, nullptr);
  convlib::commit_out(file);
  convlib::end_progress();

  const unsigned long long size = static_cast<unsigned long long>(nf + 1) * FB;
  std::cout << out << ": " << (asp == "A" ? "4:3" : "16:9") << " " << W << "x" << H << ", " << nf
            << " frames + 1, " << nf + 1 << " blocks x " << FB << " bytes = " << size
            << " bytes (" << size / 512 << " sectors)\n";
  std::cout << "  audio: " << m << " samples (" << fixed(static_cast<double>(m) / convlib::FS, 1)
            << "s), video " << fixed(static_cast<double>(nf) * S / convlib::PCM_HZ, 1) << "s ("
            << fixed(convlib::PCM_HZ / S, 4) << " fps)\n";
  std::cout << "  ※ SD カード上で連続したクラスタに置く必要があります (フォーマット直後にコピー等)\n";
  std::cout.flush();
}

void pack_frames(const convlib::Extracted& x, const std::string& step_line, const PixelConv& conv,
                 const std::map<std::string, int>& fmt_map) {
  const paths::FileList files(x.img, paths::numbered_names(x.img, "img_", ".bmp"));
  if (files.empty()) fatal("フレームがありません");
  std::cout << step_line << "\n" << std::flush;
  pack(files, x.wav, x.out, x.asp, x.W, x.H, conv, fmt_map);
}

}  // namespace qxmconv
