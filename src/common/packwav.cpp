#include "common/packwav.h"

#include <sndfile.h>

#include <cstdint>
#include <vector>

#include "common/convlib.h"
#include "common/fatal.h"
#include "common/paths.h"

namespace packwav {

namespace {

// Bytes per stored sample of an integer PCM subtype; 0 for anything else.
int pcm_width(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32: return 4;
    default: return 0;
  }
}

}  // namespace

std::optional<std::string> pcm_to_u8(const std::string& raw, int ch, int sw) {
  std::vector<uint8_t> v;
  if (sw == 1) {
    v.assign(raw.begin(), raw.end());
  } else {
    if (raw.size() % 2) return std::nullopt;
    v.resize(raw.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
      const auto s = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                          (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
      v[i] = static_cast<uint8_t>(((s >> 8) + 128) & 0xFF);
    }
  }
  if (ch <= 1) return std::string(v.begin(), v.end());
  // One group per sample frame; a short last group (a file cut inside a frame) still divides by ch.
  std::string out;
  out.reserve(v.size() / static_cast<size_t>(ch) + 1);
  for (size_t i = 0; i < v.size(); i += static_cast<size_t>(ch)) {
    unsigned sum = 0;
    for (size_t c = i; c < v.size() && c < i + static_cast<size_t>(ch); ++c) sum += v[c];
    out += static_cast<char>(sum / static_cast<unsigned>(ch));
  }
  return out;
}

std::string read_wav_u8(const std::string& path) {
  if (!paths::exists(path)) fatal(path + ": WAV ファイルがありません");
  if (paths::is_dir(path)) fatal(path + ": WAV ファイルとして読めません (フォルダです)");
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) fatal(path + ": WAV ファイルとして読めません (" + sf_strerror(nullptr) + ")");
  const int type = info.format & SF_FORMAT_TYPEMASK;
  const int width = pcm_width(info.format);
  const bool riff = (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX) &&
                    (info.format & SF_FORMAT_ENDMASK) != SF_ENDIAN_BIG;
  std::string raw;
  bool read_ok = true;
  if (riff && width > 0 && info.channels > 0 && info.frames > 0) {
    // sf_read_raw hands over the stored bytes unchanged, whole sample frames only.
    const sf_count_t frame_bytes = static_cast<sf_count_t>(info.channels) * width;
    raw.resize(static_cast<size_t>(info.frames * frame_bytes));
    sf_count_t got = 0;
    while (got < static_cast<sf_count_t>(raw.size())) {
      sf_count_t want = static_cast<sf_count_t>(raw.size()) - got;
      if (want > (1 << 20) * frame_bytes) want = (1 << 20) * frame_bytes;
      sf_count_t n = sf_read_raw(f, &raw[static_cast<size_t>(got)], want);
      if (n <= 0) break;
      got += n;
    }
    if (got == 0 && sf_error(f) != SF_ERR_NO_ERROR) read_ok = false;
    raw.resize(static_cast<size_t>(got));  // fewer where the file ends early
  }
  sf_close(f);
  if (!riff) fatal(path + ": RIFF WAVE ファイルではありません");
  if (width == 0) fatal(path + ": WAV のデータが整数 PCM ではありません (PCM の WAV にしてください)");
  if (!read_ok) fatal(path + ": WAV のデータを読めません");
  if (info.samplerate != convlib::FS)
    fatal("WAV のサンプリング周波数が " + std::to_string(info.samplerate) + "Hz です (" +
          std::to_string(convlib::FS) + "Hz にしてください)");
  if (width != 1 && width != 2) fatal("WAV は 8bit または 16bit にしてください");
  auto out = pcm_to_u8(raw, info.channels, width);
  if (!out) fatal(path + ": 16bit の WAV のデータが奇数バイトです");
  return *out;
}

}  // namespace packwav
